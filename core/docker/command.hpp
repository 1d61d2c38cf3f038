#pragma once
// The container command as data, and its three forms: the argument vector that is
// executed, a shell-quoted line for display, and a portable line whose user identity
// and home directory stay symbolic so it can be pasted on another machine.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace docker::command {

struct DockerCommand {
  bool detach = false;
  std::optional<std::string> entrypoint;  // an empty text is a valid entry point
  bool privileged = false;
  std::vector<std::string> device_flags;
  std::string ipc;
  std::string shm_size;
  std::string network;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> user;  // uid, gid
  std::vector<std::string> security_opts;
  std::vector<std::string> cap_add;
  std::vector<std::string> ulimits;
  std::vector<std::string> devices;
  std::optional<std::string> memory;
  std::vector<std::pair<std::string, std::string>> labels;
  bool remove = false;
  std::optional<std::string> restart;
  std::string name;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> volumes;  // host path → container path
  std::string image;
  std::vector<std::string> command;
  // Not part of any form: settings no engine flag took, and the recipe's unrecognised
  // keys, for the caller to warn about.
  std::vector<std::pair<std::string, std::string>> unmapped;
  std::vector<std::string> unknown_keys;

  // `docker`, "run", then every option, the image and the engine command, unquoted.
  std::vector<std::string> to_argv() const;
  // The line with every word shell-quoted, except that the user becomes the caller's
  // `$(id -u):$(id -g)` and a mount under `home` is written from `replacement`.
  std::string display_portable(std::string_view home, std::string_view replacement) const;
  // The line with every word shell-quoted.
  std::string display() const;

  bool operator==(const DockerCommand&) const = default;
};

}  // namespace docker::command

template <>
struct fmt::formatter<docker::command::DockerCommand> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const docker::command::DockerCommand& c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(c.display(), ctx);
  }
};
