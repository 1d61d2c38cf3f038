/*
 * Supplies the NVIDIA profile's name and its `docker run` flags, as two separate argument words.
 */
#include "core/docker/profile.hpp"

namespace docker::profile {

std::string NvidiaDevices::name() const { return "nvidia"; }

std::vector<std::string> NvidiaDevices::docker_flags() const { return {"--gpus", "all"}; }

}  // namespace docker::profile
