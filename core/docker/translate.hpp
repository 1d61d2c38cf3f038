#pragma once
// The one place where a recipe becomes a container: every model container that `run`,
// the agent and a cluster rank start is built here, so its name, labels, offline
// environment, mount and hardening are the same on every road. Nothing is run and no
// file is touched; the host is known only through the snapshot and the profiles.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/result.hpp"
#include "core/chain.hpp"
#include "core/docker/collective.hpp"
#include "core/docker/command.hpp"
#include "core/docker/profile.hpp"
#include "core/flags.hpp"
#include "core/host.hpp"
#include "core/recipe.hpp"

namespace docker::translate {

// One node's part of a multi-node launch.
struct Placement {
  std::string master_addr;  // rendezvous address
  std::uint16_t rank = 0;   // 0 for the head
  std::uint16_t world_size = 0;
  std::uint16_t master_port = 0;
  bool operator==(const Placement&) const = default;
};

// The hardening and sharing options every container gets.
struct ContainerPolicy {
  std::string_view name;
  std::string_view ipc;
  std::string_view network;
  std::string_view shm_size;
  std::span<const std::string_view> security_opts;
  std::span<const std::string_view> cap_add;
  std::span<const std::string_view> ulimits;
  std::span<const std::string_view> devices;
  std::optional<std::string_view> entrypoint;
  bool privileged = false;
};

namespace detail {
inline constexpr std::array<std::string_view, 2> kSecurityOpts = {"no-new-privileges", "seccomp=unconfined"};
inline constexpr std::array<std::string_view, 2> kCapAdd = {"IPC_LOCK", "SYS_NICE"};
inline constexpr std::array<std::string_view, 2> kUlimits = {"memlock=-1:-1", "stack=67108864"};
inline constexpr std::array<std::string_view, 1> kDevices = {"/dev/infiniband"};
}  // namespace detail

// The image's own entry point is replaced by nothing, so the engine command runs as given.
inline constexpr ContainerPolicy ROOTLESS_V1{
    .name = "rootless-v1",
    .ipc = "host",
    .network = "host",
    .shm_size = "32gb",
    .security_opts = detail::kSecurityOpts,
    .cap_add = detail::kCapAdd,
    .ulimits = detail::kUlimits,
    .devices = detail::kDevices,
    .entrypoint = "",
    .privileged = false,
};

struct TranslateContext {
  const ContainerPolicy& policy;
  const profile::DeviceProfile& devices;
  const collective::CollectiveEnv& collective;
};

// Why a recipe was not translated. Every variant names the recipe first.
struct TranslateError {
  struct NotLaunchable {
    std::string name;
    recipe::NotLaunchable source;
  };
  struct EgressOverride {
    std::string name;
    std::string key;
  };
  struct AliasConflict {
    std::string name;
    flags::AliasConflict source;
  };
  struct NodeCountMismatch {
    std::string name;
    std::uint32_t required = 0;
    std::uint32_t supplied = 0;
  };
  struct BadRendezvousAddress {
    std::string name;
    std::string addr;
  };
  std::variant<NotLaunchable, EgressOverride, AliasConflict, NodeCountMismatch, BadRendezvousAddress> detail;
};

std::string to_string(const TranslateError& e);
base::Error to_error(const TranslateError& e);

// The complete container command for `recipe` with the launch's `overrides` over `base`
// over the recipe's defaults; `placement` only for one rank of a multi-node launch.
base::Result<command::DockerCommand, TranslateError> translate(const recipe::Recipe& recipe,
                                                               const chain::Layer& overrides,
                                                               const chain::Layer& base,
                                                               const host::HostSnapshot& host,
                                                               const std::optional<Placement>& placement,
                                                               const TranslateContext& ctx);

}  // namespace docker::translate
