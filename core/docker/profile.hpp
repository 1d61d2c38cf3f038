#pragma once
// How a machine's accelerators are handed to a container.

#include <string>
#include <vector>

namespace docker::profile {

class DeviceProfile {
 public:
  virtual ~DeviceProfile() = default;
  virtual std::string name() const = 0;
  // The words added to `docker run` to give the container the devices.
  virtual std::vector<std::string> docker_flags() const = 0;
};

// Every NVIDIA accelerator of the host, through the container runtime's `--gpus`.
class NvidiaDevices final : public DeviceProfile {
 public:
  std::string name() const override;
  std::vector<std::string> docker_flags() const override;
};

}  // namespace docker::profile
