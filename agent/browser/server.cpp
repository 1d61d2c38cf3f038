#include "agent/browser/server.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "agent/runtime/deadline.hpp"
#include "agent/runtime/interrupt.hpp"
#include "agent/runtime/log.hpp"
#include "agent/runtime/signal.hpp"
#include "agent/runtime/spawn.hpp"
#include "agent/runtime/watch.hpp"
#include "core/io/fs.hpp"

namespace server {

namespace asio = runtime::asio;
using tcp = asio::ip::tcp;
using runtime::Task;

const std::string_view kRefusal =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 55\r\n"
    "Connection: close\r\n"
    "\r\n"
    "the browser channel is not available in this build yet\n";

base::Result<Listener> bind(const runtime::Executor& ex, std::uint16_t port) {
  tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  auto fail = [&](const boost::system::error_code& ec) {
    return base::fail(io::fs::os_error(ec.value())
                          .context(fmt::format(
                              "could not bind {}:{} \u2014 an agent is already listening there.\n"
                              "  If you meant to upgrade it, `corvanectl agent install` now replaces\n"
                              "  a running service in place. If you started one by hand, stop that\n"
                              "  process first, or pass `--port` to run a second one alongside it.",
                              at.address().to_string(), at.port())));
  };
  Listener listener(ex);
  boost::system::error_code ec;
  if (listener.open(at.protocol(), ec); ec) return fail(ec);
  // Lets a restarted agent bind while old connections linger in TIME_WAIT; a live
  // listener on the port still refuses the bind.
  if (listener.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec);
  if (listener.bind(at, ec); ec) return fail(ec);
  if (listener.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
  (void)listener.local_endpoint(ec);
  if (ec) return base::fail(io::fs::os_error(ec.value()));
  return listener;
}

namespace {

// Reads the request head (bounded) and answers with the refusal.
Task<> refuse(tcp::socket socket) {
  asio::streambuf head(16 * 1024);
  auto [rec, n] = co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  (void)n;
  (void)rec;  // a short or oversized request still gets the answer
  co_await asio::async_write(socket, asio::buffer(kRefusal.data(), kRefusal.size()), asio::use_awaitable);
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

// Counts the connections still being answered.
struct Inflight {
  runtime::Watch<std::size_t>::Sender count = runtime::Watch<std::size_t>::make(0);
  std::mutex mu;
  std::size_t n = 0;
  void add(int d) {
    std::lock_guard lock(mu);
    n = static_cast<std::size_t>(static_cast<long>(n) + d);
    count.send(n);
  }
};

Task<> accept_loop(Listener& listener, std::shared_ptr<Inflight> inflight, ServeOptions options) {
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or a connection reset while queued: pause and go on.
      runtime::sayf("browser listener: accept failed: {}", ec.message());
      co_await options.clock->sleep_for(std::chrono::seconds(1));
      continue;
    }
    inflight->add(1);
    auto ex = socket.get_executor();
    runtime::spawn(ex, "browser connection",
                   [](tcp::socket s, std::shared_ptr<Inflight> inflight, ServeOptions options) -> Task<> {
                     struct Done {
                       std::shared_ptr<Inflight> i;
                       ~Done() { i->add(-1); }
                     } done{inflight};
                     (void)co_await runtime::with_deadline(*options.clock, refuse(std::move(s)),
                                                           options.exchange_limit);
                   }(std::move(socket), inflight, options));
  }
}

}  // namespace

Task<base::Status> serve(Listener listener, std::shared_ptr<const ServerState> state, Task<> stop,
                         ServeOptions options) {
  using namespace asio::experimental::awaitable_operators;
  (void)state;
  auto inflight = std::make_shared<Inflight>();
  auto watcher = inflight->count.subscribe();
  try {
    co_await (accept_loop(listener, inflight, options) || std::move(stop));
  } catch (const std::exception& e) {
    co_return base::fail(base::Error(e.what()).context("the agent listener stopped unexpectedly"));
  }
  boost::system::error_code ec;
  listener.close(ec);
  while (watcher.get() != 0)
    if (!co_await watcher.changed()) break;
  co_return base::Status{};
}

Task<> shutdown_signal() { return runtime::interrupted(); }

}  // namespace server
