#pragma once
// What the entry hands every handler: the host, the configuration directory settled once,
// and the reader of this machine's network interfaces.

#include <functional>
#include <optional>
#include <string>

#include "agent/discovery/fabric.hpp"
#include "core/config.hpp"
#include "core/io/context.hpp"

namespace commands {

struct Context {
  io::context::HostContext& host;
  config::ConfigDir config_dir;
  // Null where nothing run reads the interfaces (tests of other commands).
  fabric::FabricProvider* interfaces = nullptr;
  // One line of the person's answer, without its line end; nothing at the end of input.
  // Null: standard input.
  std::function<base::Result<std::optional<std::string>>()> read_line = nullptr;
};

}  // namespace commands
