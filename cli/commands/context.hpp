#pragma once
// What the entry hands every handler: the host, the configuration directory settled once,
// and the reader of this machine's network interfaces.

#include "agent/discovery/fabric.hpp"
#include "core/config.hpp"
#include "core/io/context.hpp"

namespace commands {

struct Context {
  io::context::HostContext& host;
  config::ConfigDir config_dir;
  // Null where nothing run reads the interfaces (tests of other commands).
  fabric::FabricProvider* interfaces = nullptr;
};

}  // namespace commands
