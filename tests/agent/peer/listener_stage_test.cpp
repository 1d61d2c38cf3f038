// How far a caller has come, as the listener tells it to its gate and its clock: callers here
// are raw TCP connections on loopback, silent, or opening a TLS handshake they never finish.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "peer_fixture.hpp"
#include "held_pool.hpp"
#include "agent/runtime/heap.hpp"

#include <gtest/gtest.h>

namespace {
namespace stages {

using namespace peerfixture;
using Steady = std::chrono::steady_clock;

// Alpha's listener on a loopback port of its own, with the limits `tune` sets.
struct Listening {
  runtime::Runtime rt{4};
  Machine alpha{"alpha"};
  std::uint16_t port = 0;

  explicit Listening(const std::function<void(agent::daemon::ListenerInputs&)>& tune) {
    auto in = alpha.listener_inputs(testsupport::free_port());
    tune(in);
    auto accepting = in.accepting;
    runtime::spawn(rt.executor(), "listener", agent::daemon::peer_listener(std::move(in)));
    EXPECT_TRUE(eventually([&] { return accepting.get() != 0; })) << "the listener never bound its port";
    port = accepting.get();
  }
  ~Listening() { rt.shutdown(); }
};

// A raw TCP connection to the listener from `source`, a loopback address of its own.
class Caller {
 public:
  Caller(std::uint16_t port, const std::string& source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    timeval limit{20, 0};  // every blocking read below gives up after this
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Caller() { ::close(fd_); }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Whether the listener sent something, waiting at most 20 s.
  bool answered() {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK) > 0;
  }
  // Whether the listener closed it, waiting at most 20 s for it, past whatever it sent first.
  bool closed_by_listener() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) continue;
      return n == 0 || errno == ECONNRESET;
    }
  }
  // Whether the listener has closed it by now, past whatever it sent first.
  bool closed_now() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || errno == ECONNRESET;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The first flight of a TLS client: sent, it has the listener begin its handshake and answer
// it, after which the caller says nothing more.
std::string client_hello() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), out);
  (void)SSL_connect(ssl.get());  // wants the server's answer, which never comes here
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// A small gate held by two silent callers and one that has begun its handshake: three silent
// newcomers from addresses of their own push out the two silent holders and then the oldest
// newcomer, never the caller that talks.
TEST(PeerListenerStages, ACallerThatBeganItsHandshakeOutlastsSilentNewcomersInASmallFullGate) {
  Listening l([](agent::daemon::ListenerInputs& in) {
    in.limits.unauthenticated = 3;
    in.limits.handshake = 60s;  // nobody leaves by the clock during the test
  });
  Caller first(l.port, "127.0.3.1"), second(l.port, "127.0.3.2"), talking(l.port, "127.0.3.3");
  ASSERT_TRUE(first.connected() && second.connected() && talking.connected());
  const std::string hello = client_hello();
  ASSERT_FALSE(hello.empty());
  ASSERT_TRUE(talking.send(hello));
  // The listener answers the hello once the caller's slot counts as handshaking.
  ASSERT_TRUE(talking.answered()) << "the listener never answered the talking caller";
  std::vector<std::unique_ptr<Caller>> newcomers;
  for (const char* source : {"127.0.3.4", "127.0.3.5", "127.0.3.6"}) {
    newcomers.push_back(std::make_unique<Caller>(l.port, source));
    ASSERT_TRUE(newcomers.back()->connected()) << source;
  }
  struct Seen {
    const char* name;
    Caller* caller;
    bool closed;
  };
  std::vector<Seen> all = {{"first", &first, true},          {"second", &second, true},
                           {"talking", &talking, false},     {"newcomer 1", newcomers[0].get(), true},
                           {"newcomer 2", newcomers[1].get(), false}, {"newcomer 3", newcomers[2].get(), false}};
  // Three were pushed out once the third newcomer is in.
  auto closed = [&] {
    int n = 0;
    for (Seen& s : all) n += s.caller->closed_now() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return closed() == 3; })) << closed() << " closed";
  for (Seen& s : all) EXPECT_EQ(s.caller->closed_now(), s.closed) << s.name;
}

// The wait for a caller's first bytes is part of its handshake's time: one byte sent late in
// the limit, and then nothing, is cut off at the limit, not a whole limit after that byte.
TEST(PeerListenerStages, ACallerThatTalksLateAndStallsIsCutOffAtTheHandshakeLimit) {
  constexpr auto kLimit = 2000ms;
  Listening l([&](agent::daemon::ListenerInputs& in) { in.limits.handshake = kLimit; });
  const auto started = Steady::now();
  Caller late(l.port, "127.0.3.7");
  ASSERT_TRUE(late.connected());
  std::this_thread::sleep_for(kLimit * 3 / 4);
  ASSERT_FALSE(late.closed_now()) << "cut off before it said anything, within the limit";
  ASSERT_TRUE(late.send(std::string(1, '\x16')));  // a TLS record's first byte, and no more
  const auto sent = Steady::now() - started;
  ASSERT_LT(sent, kLimit) << "the test itself was too slow to talk within the limit";
  ASSERT_TRUE(late.closed_by_listener()) << "still open 20 s on";
  const auto cut = Steady::now() - started;
  // At the limit (plus a worker's turn), where a fresh limit after the byte would end it
  // three quarters of a limit later still.
  EXPECT_LT(cut, kLimit * 14 / 10) << "cut off after "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(cut).count()
                                   << " ms, the byte sent after "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(sent).count() << " ms";
}

// The agent's clock, counting the deadlines set on it further away than `beyond`: with the
// handshake's limit the only one that long, those of the handshake, which a TLS accept sets
// before it reads a byte.
class CountingClock final : public runtime::Clock {
 public:
  explicit CountingClock(duration beyond) : beyond_(beyond) {}
  time_point now() const override { return std::chrono::steady_clock::now(); }
  runtime::Task<> sleep_until(time_point t) override {
    if (t - now() > beyond_) ++set;
    return real_->sleep_until(t);
  }
  std::atomic<int> set{0};

 private:
  duration beyond_;
  runtime::SharedClock real_ = runtime::std_clock();
};

// A caller that talked and gave way to a newcomer while its pins were being read: once the
// read is done, its task ends without starting the TLS accept it no longer holds a place for.
TEST(PeerListenerStages, AConnectionThatGaveWayWhileItsPinsWereReadStartsNoTlsAccept) {
  auto clock = std::make_shared<CountingClock>(45s);
  HeldPool held;
  Listening l([&](agent::daemon::ListenerInputs& in) {
    in.limits.unauthenticated = 1;
    in.limits.handshake = 60s;  // nobody leaves by the clock during the test
    in.limits.pins = 30s;
    in.pool = &held.pool;
    auto shared = std::make_shared<agent::daemon::PeerShared>(*in.shared);
    shared->clock = clock;
    in.shared = shared;
  });
  Caller talking(l.port, "127.0.3.8");
  ASSERT_TRUE(talking.connected());
  ASSERT_TRUE(talking.send(client_hello()));
  // The store has read nothing yet, so the pins are read on the pool, behind the held job.
  ASSERT_TRUE(eventually([&] { return held.pool.busy() == 2; })) << "the pins were never read";
  auto newcomer = std::make_unique<Caller>(l.port, "127.0.3.9");
  ASSERT_TRUE(newcomer->connected());
  ASSERT_TRUE(talking.closed_by_listener()) << "the talking caller never gave way";
  // The newcomer's task waits for its first bytes, and ends when it leaves.
  ASSERT_TRUE(eventually([] { return runtime::HeapTide::live() == 2; })) << runtime::HeapTide::live();
  newcomer.reset();
  ASSERT_TRUE(eventually([] { return runtime::HeapTide::live() == 1; })) << runtime::HeapTide::live();
  const int before = clock->set;
  held.release();
  ASSERT_TRUE(eventually([] { return runtime::HeapTide::live() == 0; })) << runtime::HeapTide::live();
  EXPECT_EQ(clock->set, before) << "a handshake's deadline was set once the read was done: a TLS accept began";
}

}  // namespace stages
}  // namespace
