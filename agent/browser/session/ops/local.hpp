#pragma once
// The page's requests that run models on this machine: preview, launch, stop and status,
// through local launch control. A refused setting's key is noted in `denied_keys` for the
// connection to report after the reply.

#include <string>
#include <vector>

#include "agent/browser/session/ops/deps.hpp"

namespace session::ops {

ServerMsg preview(const LaunchDeps& deps, const ClientMsg::Preview& req, std::vector<std::string>& denied_keys);
runtime::Task<ServerMsg> launch(const LaunchDeps& deps, ClientMsg::Launch req, std::vector<std::string>& denied_keys);
runtime::Task<ServerMsg> stop(const LaunchDeps& deps, ClientMsg::Stop req);
runtime::Task<ServerMsg> status(const LaunchDeps& deps, ClientMsg::Status req);

// The keys of the `denied` entries of a `bad_settings` error, in order.
void note_denied(const AgentError& error, std::vector<std::string>& denied_keys);

}  // namespace session::ops
