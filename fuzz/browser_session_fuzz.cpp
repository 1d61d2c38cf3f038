// A page's text frames go through the browser session's decode and dispatch exactly as the
// connection loop sends them: whatever they hold, each gets at most one reply, every reply
// writes out as JSON, a frame that does not decode refuses the
// session and a refused session answers nothing more. The session has no services, so every
// operation runs its answer for a build without them. LeakSanitizer checks that a session
// ended at any point leaves nothing behind.
//
// Input: frames separated by a newline. An odd first byte greets with the right token first,
// so the fuzzer reaches the greeted dispatch without guessing the token.
//
// With bit 1 of the first byte set, the input is instead a page on a real loopback socket
// talking to the whole connection loop (`serve_socket`), so that closes come in every order
// against reads in flight: steps of one byte and a three-byte length, then the payload. The
// byte's low four bits are the opcode of a masked frame (FIN with bit 7), or with bit 6 the
// payload goes raw; bit 5 waits for one frame from the agent (or its end) after the step, and
// bit 4 drops the socket right after it. The page drops it after its last step anyway. Once
// everything has run, no session may be left holding an event receiver.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include "agent/browser/connection.hpp"
#include "agent/browser/session/session.hpp"
#include "agent/browser/state.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/clock.hpp"
#include "agent/runtime/deadline.hpp"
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
    std::optional<server::Reply> reply = co_await server::answer_text(session, frame);
    if (was_refused) check(!reply);
    if (!reply) {
      check(session.greeting == session::Greeting::Refused);
      continue;
    }
    std::string text;
    if (const auto* msg = std::get_if<server::ServerMsg>(&*reply))
      msg->serialize(text);
    else
      text = *std::get<std::shared_ptr<const std::string>>(*reply);
    check(json::parse(text).ok());
    session.denied_keys.clear();
  }
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string masked(unsigned char first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    out += static_cast<char>(0x80 | 126);
    for (int i = 1; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  out.append(4, '\0');  // a zero mask leaves the payload as it is
  out.append(payload);
  return out;
}

// One frame from the agent, or false once its side has ended.
runtime::Task<bool> read_one(tcp::socket& s, std::string& buffer) {
  for (;;) {
    if (buffer.size() >= 2) {
      std::size_t head = 2, len = static_cast<unsigned char>(buffer[1]) & 0x7f;
      if (len >= 126) {
        head += len == 126 ? 2 : 8;
        if (buffer.size() >= head) {
          len = 0;
          for (std::size_t i = 2; i < head; ++i) len = (len << 8) | static_cast<unsigned char>(buffer[i]);
        }
      }
      if (buffer.size() >= head && buffer.size() - head >= len) {
        buffer.erase(0, head + len);
        co_return true;
      }
    }
    char chunk[4096];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kTuple);
    if (ec) co_return false;
    buffer.append(chunk, n);
  }
}

constexpr auto kReplyWait = std::chrono::milliseconds(100);

runtime::Task<> page(tcp::socket s, std::string script) {
  static runtime::StdClock clock;
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(upgrade), kTuple); ec) co_return;
  std::string buffer;
  if (auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buffer), "\r\n\r\n", kTuple); ec)
    co_return;
  buffer.erase(0, buffer.find("\r\n\r\n") + 4);
  std::string_view rest(script);
  while (rest.size() >= 4) {
    const auto op = static_cast<unsigned char>(rest[0]);
    std::size_t len = 0;
    for (int i = 1; i <= 3; ++i) len = (len << 8) | static_cast<unsigned char>(rest[i]);
    rest.remove_prefix(4);
    const std::string_view payload = rest.substr(0, len);
    rest.remove_prefix(payload.size());
    const std::string bytes = (op & 0x40) ? std::string(payload) : masked((op & 0x80) | (op & 0x0f), payload);
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), kTuple); ec) break;
    // The agent owes no answer to every frame (a fragment waits for the rest, as an idle page
    // does, for as long as the page stays): a reply that does not come soon ends the script.
    if ((op & 0x20) && !(co_await runtime::with_deadline(clock, read_one(s, buffer), kReplyWait)).value_or(false))
      break;
    if (op & 0x10) break;
  }
  boost::system::error_code ignored;
  s.close(ignored);
}

runtime::Task<> agent(tcp::socket s) {
  server::WebSocket ws(std::move(s));
  ws.read_message_max(64 * 1024);
  auto [ec] = co_await ws.async_accept(kTuple);
  if (ec) co_return;
  co_await server::serve_socket(std::move(ws), state());
}

void drive_socket(std::string script) {
  static boost::asio::io_context io;
  static tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  io.restart();
  tcp::socket near(io), far(io);
  // Through the loop, not blocking calls: libFuzzer's timeout alarm interrupts a blocking
  // connect or accept, which then throws.
  boost::system::error_code connected = asio::error::would_block, accepted = asio::error::would_block;
  near.async_connect(listener.local_endpoint(), [&](boost::system::error_code ec) { connected = ec; });
  listener.async_accept(far, [&](boost::system::error_code ec) { accepted = ec; });
  io.run();
  io.restart();
  check(!connected && !accepted);
  asio::co_spawn(io, agent(std::move(far)), asio::detached);
  asio::co_spawn(io, page(std::move(near), std::move(script)), asio::detached);
  io.run();
  // A session still subscribed after every task has run is one that waits for ever.
  check(state()->events.receivers() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty() && (input[0] & 2) != 0) {
    drive_socket(std::string(input.substr(1)));
    return 0;
  }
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
