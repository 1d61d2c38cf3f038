#pragma once
// What the browser-channel benchmarks share: a bare Beast WebSocket echo to measure against,
// the agent's channel served until a signal, a page's synchronous client, and the bookkeeping
// of a side-by-side run: the two sides alternate, and each side's CPU is told apart.

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <benchmark/benchmark.h>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "agent/browser/guard.hpp"
#include "agent/browser/server.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/signal.hpp"
#include "agent/runtime/spawn.hpp"

namespace benchpage {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline const std::string kToken(64, 'a');
inline const std::string kListNodes = R"({"type":"list_nodes","id":1})";

inline runtime::Task<> echo_connection(tcp::socket socket) {
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    buffer.consume(buffer.size());
  }
}

inline runtime::Task<> echo_server(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto strand = asio::make_strand(acceptor->get_executor());
    auto [ec, socket] = co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // As the agent's listener does: a reply of several segments is not held for an ack.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    runtime::spawn(strand, "echo", echo_connection(std::move(socket)));
  }
}

inline runtime::Task<> until(std::shared_ptr<runtime::Signal> stop) { co_await stop->wait(); }

inline runtime::Task<> serve(server::Listener l, std::shared_ptr<const server::ServerState> s,
                             std::shared_ptr<runtime::Signal> stop) {
  // Every argument named: g++ 12 destroys a temporary within a co_await expression twice.
  server::ServeOptions options;
  auto serving = server::serve(std::move(l), std::move(s), until(std::move(stop)), std::move(options));
  (void)co_await std::move(serving);
}

// CPU time on `clock` (a thread's or the process's).
inline std::chrono::nanoseconds cpu_on(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

inline runtime::Task<clockid_t> own_cpu_clock() {
  clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
  pthread_getcpuclockid(pthread_self(), &clock);
  co_return clock;
}

// An echo server on loopback on a runtime of its own run by one thread: the anchor is the
// plainest server of the same bytes, and shares no thread, queue or wake-up with the agent.
struct Echo {
  runtime::Runtime rt{1};
  std::shared_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  clockid_t clock = CLOCK_THREAD_CPUTIME_ID;  // the one thread's
  Echo()
      : acceptor(std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0))),
        port(acceptor->local_endpoint().port()) {
    clock = rt.block_on(own_cpu_clock());
    runtime::spawn(rt.executor(), "echo server", echo_server(acceptor));
  }
  ~Echo() {
    asio::post(acceptor->get_executor(), [a = acceptor] { a->close(); });
    rt.shutdown();
  }
  // The CPU the echo has spent so far.
  std::chrono::nanoseconds cpu() const { return cpu_on(clock); }
};

// One side-by-side run: `ours` and `anchor` take turns, the one going first swapping each
// pair, so that drift in the machine's load falls on both alike; `gap` is slept before each
// turn, untimed. The anchor's CPU is its thread's; ours is what the rest of the process spent
// over the whole run, less the calling thread's (the client's), so that work the agent
// finishes after a turn returned (a connection's teardown) still counts as its own.
struct Sides {
  std::vector<double> ours_us, anchor_us;
  std::chrono::nanoseconds ours_cpu{}, anchor_cpu{};
};

inline Sides alternate(int pairs, const Echo& echo, const std::function<void()>& ours,
                       const std::function<void()>& anchor, std::chrono::milliseconds gap = {}) {
  using Steady = std::chrono::steady_clock;
  Sides sides;
  auto timed = [&](const std::function<void()>& side, std::vector<double>& us) {
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
    const auto t0 = Steady::now();
    side();
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  };
  const auto p0 = cpu_on(CLOCK_PROCESS_CPUTIME_ID), c0 = cpu_on(CLOCK_THREAD_CPUTIME_ID), e0 = echo.cpu();
  for (int i = 0; i < pairs; ++i) {
    if (i % 2 == 0) {
      timed(ours, sides.ours_us);
      timed(anchor, sides.anchor_us);
    } else {
      timed(anchor, sides.anchor_us);
      timed(ours, sides.ours_us);
    }
  }
  // The last turn's stragglers.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto p1 = cpu_on(CLOCK_PROCESS_CPUTIME_ID), c1 = cpu_on(CLOCK_THREAD_CPUTIME_ID), e1 = echo.cpu();
  sides.anchor_cpu = e1 - e0;
  sides.ours_cpu = (p1 - p0) - (c1 - c0) - (e1 - e0);
  return sides;
}

inline double at_percentile(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

// Medians, p99s, CPU per turn and the ratios of ours to the anchor's, as counters.
inline void report(benchmark::State& st, const Sides& s) {
  const double n = static_cast<double>(std::max<std::size_t>(1, s.ours_us.size()));
  const double ours50 = at_percentile(s.ours_us, 50), anchor50 = at_percentile(s.anchor_us, 50);
  const double ours_cpu = std::chrono::duration<double, std::micro>(s.ours_cpu).count() / n;
  const double anchor_cpu = std::chrono::duration<double, std::micro>(s.anchor_cpu).count() / n;
  st.counters["p50_us"] = ours50;
  st.counters["p99_us"] = at_percentile(s.ours_us, 99);
  st.counters["echo_p50_us"] = anchor50;
  st.counters["echo_p99_us"] = at_percentile(s.anchor_us, 99);
  st.counters["p50_ratio"] = anchor50 > 0 ? ours50 / anchor50 : 0;
  st.counters["cpu_us"] = ours_cpu;
  st.counters["echo_cpu_us"] = anchor_cpu;
  st.counters["cpu_ratio"] = anchor_cpu > 0 ? ours_cpu / anchor_cpu : 0;
}

// A page's side: a synchronous client on its own I/O context.
struct Client {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;

  explicit Client(std::uint16_t port) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::origin, std::string(guard::PAGE_ORIGIN));
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }
  void send(const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
  }
  std::string recv() {
    buffer.consume(buffer.size());
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  std::size_t round_trip(const std::string& text) {
    send(text);
    buffer.consume(buffer.size());
    return ws.read(buffer);
  }
  // Reads until the answer to request `id`; events in between are skipped.
  std::string answer_to(std::uint32_t id) {
    const std::string tag = fmt::format("\"id\":{}", id);
    for (;;) {
      auto got = recv();
      if (got.find(tag) != std::string::npos) return got;
    }
  }
};

// A greeted connection: the welcome read, the hello answered with ready.
inline std::unique_ptr<Client> greeted(std::uint16_t port) {
  auto c = std::make_unique<Client>(port);
  c->recv();
  c->send(R"({"type":"hello","protocol_version":4,"token":")" + kToken + "\"}");
  c->recv();
  return c;
}

}  // namespace benchpage
