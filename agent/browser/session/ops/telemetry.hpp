#pragma once
// The page's statistics and log requests for a launch on this machine. The telemetry runs
// `docker` and scrapes the engine, so each request is one job on the blocking pool with a
// time limit; log lines are made safe here whatever telemetry produced them.

#include "agent/browser/session/ops/deps.hpp"

namespace session::ops {

runtime::Task<ServerMsg> launch_stats(const LaunchDeps& deps, ClientMsg::LaunchStats req);
runtime::Task<ServerMsg> launch_logs(const LaunchDeps& deps, ClientMsg::LaunchLogs req);

// A `logs` reply with its container name and every line made safe, lines left blank
// dropped; any other message unchanged. Applied to every reply bound for a page, since
// another machine's agent may send its log lines as its containers wrote them.
ServerMsg clean_logs(ServerMsg reply);

}  // namespace session::ops
