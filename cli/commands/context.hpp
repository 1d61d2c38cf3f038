#pragma once
// What the entry hands every handler: the host, and the configuration directory settled once.

#include "core/config.hpp"
#include "core/io/context.hpp"

namespace commands {

struct Context {
  io::context::HostContext& host;
  config::ConfigDir config_dir;
};

}  // namespace commands
