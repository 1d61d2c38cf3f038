/*
 * Runs preview, launch, stop and status against a launch control built afresh from the shared
 * objects for each request. Preview answers synchronously; the other three are coroutines that
 * keep their control in the frame until the wait is over. Failures share one error reply, and
 * preview and launch first collect the keys of denied settings from them.
 */
#include "agent/browser/session/ops/local.hpp"

namespace session::ops {

using Reply = ServerMsg;

ServerMsg error_reply(std::uint32_t id, AgentError error) { return Reply{Reply::Error{id, std::move(error)}}; }

// Appends to the list and leaves earlier keys in place. Other kinds of error add nothing; a
// bad_settings error holding denied "a", some other fault and denied "b" adds "a", then "b".
void note_denied(const AgentError& error, std::vector<std::string>& denied_keys) {
  const auto* bad = std::get_if<AgentError::BadSettings>(&error.v);
  if (!bad) return;
  for (const settings::SettingError& e : bad->errors)
    if (const auto* denied = std::get_if<settings::SettingError::Denied>(&e.detail)) denied_keys.push_back(denied->key);
}

ServerMsg preview(const LaunchDeps& deps, const ClientMsg::Preview& req, std::vector<std::string>& denied_keys) {
  auto done = deps.local().preview(req.recipe, req.settings);
  if (!done.ok()) {
    // Must come before the next line, which moves the error away.
    note_denied(done.error(), denied_keys);
    return error_reply(req.id, std::move(done).error());
  }
  return Reply{
      Reply::Preview{req.id, std::move(done->command), std::move(done->unapplied), std::nullopt, std::nullopt}};
}

// The request is owned by the coroutine, but deps and denied_keys are references used across or
// after the wait, so the caller must keep both alive until the task ends.
runtime::Task<ServerMsg> launch(const LaunchDeps& deps, ClientMsg::Launch req, std::vector<std::string>& denied_keys) {
  // The control must outlive the wait.
  const control::LocalControl control = deps.local();
  auto done = co_await control.launch(req.recipe, req.settings);
  if (!done.ok()) {
    note_denied(done.error(), denied_keys);
    co_return error_reply(req.id, std::move(done).error());
  }
  // The two empty fields at the end are `on` and `via`, which rep_to_msg fills in for an answer
  // from another machine.
  co_return Reply{Reply::Started{req.id, req.recipe, std::move(done->container), std::move(done->endpoint),
                                 std::nullopt, std::nullopt}};
}

runtime::Task<ServerMsg> stop(const LaunchDeps& deps, ClientMsg::Stop req) {
  const control::LocalControl control = deps.local();
  auto done = co_await control.stop(req.recipe);
  if (!done.ok()) co_return error_reply(req.id, std::move(done).error());
  co_return Reply{Reply::Stopped{req.id, req.recipe, std::nullopt, std::nullopt}};
}

runtime::Task<ServerMsg> status(const LaunchDeps& deps, ClientMsg::Status req) {
  const control::LocalControl control = deps.local();
  auto done = co_await control.running();
  if (!done.ok()) co_return error_reply(req.id, std::move(done).error());
  co_return Reply{Reply::Status{req.id, std::move(done).value(), std::nullopt, std::nullopt}};
}

}  // namespace session::ops
