#include "agent/browser/connection.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "agent/browser/session/session.hpp"
#include "agent/runtime/log.hpp"
#include "agent/runtime/signal.hpp"
#include "core/version.hpp"

namespace server {

namespace asio = runtime::asio;
namespace websocket = boost::beast::websocket;
using runtime::Task;
using E = msg::error::AgentError;

namespace {

struct Frame {
  enum class Kind { Text, Binary, End };
  Kind kind = Kind::End;
  std::string text;
};

// The one frame the reader has read and the loop not yet handled: the reader reads the next
// only once the loop is done with this one, so a page that floods the socket is held by the
// kernel, and a close the loop starts on a frame never runs beside a read. Beast cannot
// untangle that pair when the read meets a protocol error: the close holds the write lock
// waiting for the read's, the read holds the read lock waiting for the close's, and the
// connection's session stays for good.
struct Inbox {
  explicit Inbox(const runtime::Executor& ex) : wake(std::make_shared<runtime::Signal>(ex)), handled(ex) {}
  std::optional<Frame> frame;
  bool busy = false;  // a frame is waiting for the loop or being handled by it
  std::shared_ptr<runtime::Signal> wake;  // a frame came, or an event (shared with the receiver)
  runtime::Signal handled;
  void done() {
    busy = false;
    handled.notify();
  }
};

using Receiver = runtime::Broadcast<ServerMsg>::Receiver;
using Input = std::variant<Frame, runtime::Received<ServerMsg>>;

Task<> read_frames(WebSocket& ws, Inbox& in) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    Frame f;
    if (ec) {
      f.kind = Frame::Kind::End;
    } else {
      f.kind = ws.got_binary() ? Frame::Kind::Binary : Frame::Kind::Text;
      f.text = boost::beast::buffers_to_string(buffer.data());
    }
    buffer.consume(buffer.size());
    in.frame = std::move(f);
    in.busy = true;
    in.wake->notify();
    if (ec) break;
    while (in.busy) co_await in.handled.wait();
  }
  // Nothing more will come; wait to be cancelled when the loop ends.
  runtime::Signal never(co_await asio::this_coro::executor);
  co_await never.wait();
}

// Whichever is ready, a frame or an event; when both are, either may come first.
Task<Input> next_input(Inbox& in, Receiver& rx, std::minstd_rand& coin) {
  for (;;) {
    const bool frame_first = (coin() & 1) != 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == frame_first) {
        if (in.frame) {
          Frame f = std::move(*in.frame);
          in.frame.reset();
          co_return Input(std::move(f));
        }
      } else if (auto event = rx.poll()) {
        co_return Input(std::move(*event));
      }
    }
    co_await in.wake->wait();
  }
}

Task<base::Status> send_text(WebSocket& ws, const std::string& text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return base::fail(base::Error(ec.message()).context("sending a reply"));
  co_return base::Status{};
}

Task<> close(WebSocket& ws) {
  auto [ec] = co_await ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
  (void)ec;  // the page may be gone already
}

void print_denied(std::vector<std::string>& keys) {
  for (const auto& key : keys) runtime::sayf("corvanectl agent: client attempted to set the denied key `{}`", key);
  keys.clear();
}

// A seed for a connection's coin, which only keeps frames and events from starving each other:
// any spread of seeds does, and the system's random device costs each page a file opened.
unsigned coin_seed() {
  thread_local std::minstd_rand seeds(static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  return static_cast<unsigned>(seeds());
}

// The loop proper; it returns when the connection is to end (the close frame attempted).
Task<> converse(WebSocket& ws, Inbox& in, Receiver& rx, session::Session& session) {
  std::minstd_rand coin(coin_seed());
  for (;;) {
    Input input = co_await next_input(in, rx, coin);
    if (auto* event = std::get_if<runtime::Received<ServerMsg>>(&input)) {
      if (!event->value) {  // the channel is closed
        co_await close(ws);
        co_return;
      }
      if (session.greeting != session::Greeting::Greeted) continue;
      auto sent = co_await send_reply(ws, *event->value);
      if (!sent) {
        co_await close(ws);
        co_return;
      }
      continue;
    }
    Frame& frame = std::get<Frame>(input);
    if (frame.kind == Frame::Kind::End) {
      co_await close(ws);
      co_return;
    }
    if (frame.kind == Frame::Kind::Binary) {
      session.greeting = session::Greeting::Refused;
      const ServerMsg refusal = session::unaddressed(E{E::InvalidMessage{"binary frames are not accepted"}});
      (void)co_await send_reply(ws, refusal);
      co_await close(ws);
      co_return;
    }
    std::optional<Reply> reply = co_await answer_text(session, frame.text);
    if (reply) {
      // A reply that cannot be sent ends the connection at once, without a close frame.
      auto sent = co_await send_reply(ws, *reply);
      if (!sent) co_return;
    }
    print_denied(session.denied_keys);
    if (session.greeting == session::Greeting::Refused) {
      co_await close(ws);
      co_return;
    }
    in.done();
  }
}

// A reply is written into the buffer the last reply on this thread was written into, kept
// with its capacity: a fleet's listing is hundreds of kilobytes, and a fresh buffer for each
// is faulted in and handed back to the system every time. A worker keeps one such buffer; a
// reply written while another is being sent takes a new one, sized as the last message of its
// kind so that it is not copied over a dozen times as it grows from nothing. A buffer past
// kKeptBufferMax is not kept: one rare huge reply should not stay resident. Not inlined: a
// coroutine may resume on another thread, and must not reach a thread's own by an address
// taken before it suspended.
constexpr std::size_t kKeptBufferMax = std::size_t{1} << 20;
thread_local std::string spare_buffer;
thread_local std::array<std::size_t, std::variant_size_v<decltype(ServerMsg::v)>> last_size{};

[[gnu::noinline]] std::string reply_buffer(const ServerMsg& msg) {
  std::string text = std::move(spare_buffer);
  text.clear();
  const std::size_t last = last_size[msg.v.index()];
  text.reserve(std::max<std::size_t>(128, last + last / 8));
  return text;
}

[[gnu::noinline]] void note_reply(const ServerMsg& msg, std::size_t size) { last_size[msg.v.index()] = size; }

[[gnu::noinline]] void keep_buffer(std::string text) {
  if (text.capacity() > spare_buffer.capacity() && text.capacity() <= kKeptBufferMax) spare_buffer = std::move(text);
}

// The same for every page.
const std::string& welcome_text() {
  static const std::string text = [] {
    std::string out;
    ServerMsg{ServerMsg::Welcome{session::BROWSER_PROTOCOL, session::BROWSER_PROTOCOL, std::string(version::kVersion)}}
        .serialize(out);
    return out;
  }();
  return text;
}

}  // namespace

Task<std::optional<Reply>> answer_text(session::Session& session, std::string_view text) {
  if (session.greeting == session::Greeting::Refused) co_return std::nullopt;
  auto decoded = msg::ClientMsg::deserialize(text);
  if (!decoded) {
    session.greeting = session::Greeting::Refused;
    co_return session::unaddressed(E{E::InvalidMessage{json::to_string(decoded.error())}});
  }
  msg::ClientMsg request = std::move(decoded).value();
  // The greeting as `handle` answers it, but with the `ready` written once for all pages.
  if (auto* hello = std::get_if<msg::ClientMsg::Hello>(&request.v); hello && session.greeting == session::Greeting::New) {
    if (auto refused = session.admit(hello->protocol_version, hello->token)) co_return Reply(std::move(*refused));
    auto ready = co_await session.ready_text();
    co_return Reply(std::move(ready));
  }
  auto reply = co_await session.handle(std::move(request));
  if (!reply) co_return std::nullopt;
  co_return Reply(std::move(*reply));
}

Task<base::Status> send_reply(WebSocket& ws, const ServerMsg& msg) {
  std::string text = reply_buffer(msg);
  msg.serialize(text);
  note_reply(msg, text.size());
  auto sending = send_text(ws, text);
  auto sent = co_await std::move(sending);
  keep_buffer(std::move(text));
  co_return sent;
}

Task<base::Status> send_reply(WebSocket& ws, const Reply& reply) {
  if (const auto* msg = std::get_if<ServerMsg>(&reply)) {
    auto sending = send_reply(ws, *msg);
    co_return co_await std::move(sending);
  }
  // The bytes are shared with other pages; the reply holds them until written.
  auto sending = send_text(ws, *std::get<std::shared_ptr<const std::string>>(reply));
  co_return co_await std::move(sending);
}

Task<> serve_socket(WebSocket ws, std::shared_ptr<const ServerState> state) {
  auto ex = co_await asio::this_coro::executor;
  Inbox in(ex);
  // Subscribed before anything else: events from now on reach this connection.
  Receiver rx = state->events.subscribe();
  rx.wake_with(in.wake);
  session::Session session(state);
  auto welcoming = send_text(ws, welcome_text());
  if (!co_await std::move(welcoming)) co_return;
  // Whichever side ends first, however it ends, cancels the other. A race that waits for a
  // side to succeed would wait for ever once the loop throws, since the reader never
  // finishes on its own: the connection's socket and session would stay behind.
  // Each step named: g++ 12 destroys a temporary within a co_await expression twice.
  auto loop = asio::co_spawn(ex, converse(ws, in, rx, session), asio::deferred);
  auto reader = asio::co_spawn(ex, read_frames(ws, in), asio::deferred);
  auto both = asio::experimental::make_parallel_group(std::move(loop), std::move(reader));
  auto first_ends = both.async_wait(asio::experimental::wait_for_one(), asio::deferred);
  auto [order, loop_failed, reader_failed] = co_await std::move(first_ends);
  // The side that was cancelled fails with the cancellation; only the first one's failure counts.
  if (order[0] == 0 && loop_failed) std::rethrow_exception(loop_failed);
  if (order[0] == 1 && reader_failed) std::rethrow_exception(reader_failed);
}

}  // namespace server
