#pragma once
// The environment of the collective-communication library for multi-node launches.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace docker::collective {

using EnvMap = std::map<std::string, std::string>;

class CollectiveEnv {
 public:
  virtual ~CollectiveEnv() = default;
  virtual std::string name() const = 0;
  // Variables every rank of a multi-node launch gets.
  virtual EnvMap cluster_env() const = 0;
  // Variables that bind the library to one network interface (and adapter, when known).
  virtual EnvMap bind_interface(std::string_view iface, std::optional<std::string_view> adapter) const = 0;
};

// NCCL over RDMA over Converged Ethernet.
class NcclRoce final : public CollectiveEnv {
 public:
  std::string name() const override;
  EnvMap cluster_env() const override;
  EnvMap bind_interface(std::string_view iface, std::optional<std::string_view> adapter) const override;
};

}  // namespace docker::collective
