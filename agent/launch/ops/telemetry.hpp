#pragma once
// The page's statistics and log requests for a launch on this machine. The telemetry runs
// `docker` and scrapes the engine, so each request is one job on the blocking pool with a
// time limit; log lines are made safe here whatever telemetry produced them.

#include "agent/launch/ops/deps.hpp"

namespace session::ops {

runtime::Task<ServerMsg> launch_stats(const LaunchDeps& deps, ClientMsg::LaunchStats req);
runtime::Task<ServerMsg> launch_logs(const LaunchDeps& deps, ClientMsg::LaunchLogs req);

}  // namespace session::ops
