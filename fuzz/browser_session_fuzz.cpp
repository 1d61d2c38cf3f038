// A page's text frames go through the browser session's decode and dispatch exactly as the
// connection loop sends them: whatever they hold, each gets at most one reply, every reply
// writes out as JSON, a frame that does not decode refuses the
// session and a refused session answers nothing more. The session has no services, so every
// operation runs its answer for a build without them. LeakSanitizer checks that a session
// ended at any point leaves nothing behind.
//
// Input: frames separated by a newline. An odd first byte greets with the right token first,
// so the fuzzer reaches the greeted dispatch without guessing the token.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/browser/connection.hpp"
#include "agent/browser/session/session.hpp"
#include "agent/browser/state.hpp"
#include "agent/runtime/blocking.hpp"
#include "protocol/json/reader.hpp"

namespace {

const std::string kToken(64, 'c');

std::shared_ptr<const server::ServerState> state() {
  // Never destroyed: the fuzzer exits from within a run, with the state still in use.
  static runtime::BlockingPool* pool = new runtime::BlockingPool();
  static const auto s = std::make_shared<const server::ServerState>(server::ServerState{
      .registries = std::make_shared<const registry::RegistrySet>(),
      .token = kToken,
      .node = std::make_shared<const identity::NodeFacts>(identity::NodeFacts{.accelerator = "NVIDIA GB10"}),
      .events = runtime::Broadcast<server::ServerMsg>::make(256),
      .blocking = *pool,
  });
  return s;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

runtime::Task<> converse(std::vector<std::string> frames) {
  session::Session session(state());
  for (const auto& frame : frames) {
    const bool was_refused = session.greeting == session::Greeting::Refused;
    std::optional<server::ServerMsg> reply = co_await server::answer_text(session, frame);
    if (was_refused) check(!reply);
    if (!reply) {
      check(session.greeting == session::Greeting::Refused);
      continue;
    }
    std::string text;
    reply->serialize(text);
    check(json::parse(text).ok());
    session.denied_keys.clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> frames;
  if (!input.empty() && (input[0] & 1) != 0) {
    frames.push_back(R"({"type":"hello","protocol_version":4,"token":")" + kToken + "\"}");
    input.remove_prefix(1);
  }
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t nl = std::min(input.find('\n', at), input.size());
    frames.emplace_back(input.substr(at, nl - at));
    at = nl + 1;
  }
  static boost::asio::io_context io;
  io.restart();
  boost::asio::co_spawn(io, converse(std::move(frames)), boost::asio::detached);
  io.run();
  return 0;
}
