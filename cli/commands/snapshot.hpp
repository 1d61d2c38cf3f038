#pragma once
// The capture of this machine's host snapshot, shared by `doctor`, `run`,
// `recipe show` and `agent run`.

#include "base/result.hpp"
#include "core/host.hpp"

namespace commands {

// Home, model-cache directory, environment and user ids of this process; fails only
// when HOME is not set. Variables whose name or value is not UTF-8 have no text form
// and are left out.
base::Result<host::HostSnapshot> host_snapshot();

}  // namespace commands
