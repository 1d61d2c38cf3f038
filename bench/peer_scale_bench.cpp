// The peer channel at scale and under attack, against a real `agent run` child (its own
// config dir, free ports, a fake docker, no discovery):
//  - opening a link (mutual TLS 1.3 with Ed25519 and the hello answered) against the same
//    client talking to `openssl s_server` with the agent's own certificate, interleaved;
//    goal: median at most 1.5 times OpenSSL's;
//  - a pinned peer's link while one address holds 70 silent connections open; goal: every
//    one of 30 tries open within 1 s;
//  - the idle agent's CPU with 100 pinned peers that refuse, against none, once the retries
//    have backed off to their cap; goal: at most 2x;
//  - the resident size 10 s after 1,000 concurrent page connections closed; goal: at most
//    1.25 times the idle size plus 2 MB;
// and, in process, one dial pass over 100 peers whose addresses drop every SYN (a network
// namespace; skipped without root); goal: at most 10 s, the blocking pool never past its
// ceiling of 16 threads.
// Figures are counters; each benchmark runs once, and the whole file takes about 14 minutes.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agent/browser/guard.hpp"
#include "agent/peer/dialler.hpp"
#include "agent/fleet/local.hpp"
#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "agent/identity/token.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peer::link::tcp;
using Clock = std::chrono::steady_clock;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

void raise_descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

struct Dir {
  fs::path path;
  Dir() {
    char tmpl[] = "/tmp/peer-scale-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void pin(const identity::PinStore& store, const identity::Identity& other, std::optional<std::string> at = {}) {
  (void)store.add(identity::Pin{other.node_id(), other.public_key_hex(), fleet::DisplayName("peer"), 0, std::move(at),
                                false, false});
}

// `agent run` with its own config dir and identity, made here so its key and pins are known.
struct Agent {
  Dir dir;
  fs::path config = dir.path / "config";
  std::optional<identity::Identity> id;
  identity::PinStore pins = identity::PinStore::in(config);
  std::uint16_t port = free_port();
  std::uint16_t peer_port = free_port();
  pid_t pid = -1;

  Agent() {
    fs::create_directories(config);
    fs::permissions(config, fs::perms::owner_all);
    id.emplace(identity::Identity::load_or_create(config).value());
    fs::create_directories(dir.path / "bin");
    std::ofstream(dir.path / "bin/docker") << "#!/bin/sh\n[ \"$1\" = info ] && { echo 24.0.7; exit 0; }\nexit 1\n";
    fs::permissions(dir.path / "bin/docker", fs::perms::owner_all);
  }
  bool start() {
    const std::string log = (dir.path / "agent.log").string();
    std::vector<std::string> args{CORVANECTL_EXE, "agent", "run", "--port", std::to_string(port), "--peer-port",
                                  std::to_string(peer_port), "--log-file", log, "--no-discovery"};
    std::vector<std::string> env{"CORVANECTL_CONFIG_DIR=" + config.string(), "HOME=" + (dir.path / "home").string(),
                                 "PATH=" + (dir.path / "bin").string() + ":/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
    for (int i = 0; i < 1000; ++i) {
      if (slurp(log).find("peer channel on ") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  ~Agent() {
    if (pid > 0) {
      ::kill(pid, SIGINT);
      ::waitpid(pid, nullptr, 0);
    }
  }
  long status_kb(const std::string& key) const {
    const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find(key + ":");
    return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + key.size() + 1, nullptr, 10);
  }
  // User and system CPU time so far.
  std::chrono::microseconds cpu() const {
    // The process's CPU clock, to the nanosecond: /proc's ticks of 10 ms are as coarse as a
    // minute of an idle agent's work.
    clockid_t clock;
    timespec t{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return {};
    return std::chrono::seconds(t.tv_sec) + std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(t.tv_nsec));
  }
  tcp::endpoint peer_endpoint() const { return {asio::ip::address_v4::loopback(), peer_port}; }
};

// A machine that pins the agent and that the agent pins, with its own state directory.
struct Client {
  Dir mine;
  identity::Identity me = identity::Identity::generate();
  identity::PinStore my_pins = identity::PinStore::in(mine.path);
  explicit Client(const Agent& agent) {
    pin(my_pins, *agent.id);
    pin(agent.pins, me);
  }
};

peer::link::SelfIntro intro() {
  peer::link::SelfIntro i;
  i.name = "bench";
  i.os = "Linux";
  return i;
}

// A pinned peer's link to the agent: dial and introductions.
runtime::Task<bool> open_link(const identity::PinStore* pins, tcp::endpoint to, const identity::Identity* id,
                              fleet::NodeId expected) {
  auto link = co_await peer::link::dial(*pins, to, *id, expected, *runtime::std_clock());
  if (!link) co_return false;
  auto got = co_await peer::link::introduce(**link, to, intro(), {}, *runtime::std_clock());
  co_return got.ok();
}

// The same client against `openssl s_server -rev`: the handshake, then one line there and back.
runtime::Task<bool> open_tls_line(const identity::PinStore* pins, tcp::endpoint to, const identity::Identity* id,
                                  fleet::NodeId expected) {
  auto link = co_await peer::link::dial(*pins, to, *id, expected, *runtime::std_clock());
  if (!link) co_return false;
  auto [wec, w] = co_await asio::async_write(**link, asio::buffer(std::string("hello\n")),
                                             asio::as_tuple(runtime::use_awaitable));
  if (wec) co_return false;
  asio::streambuf line;
  auto [rec, r] = co_await asio::async_read_until(**link, line, '\n', asio::as_tuple(runtime::use_awaitable));
  co_return !rec;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool write_pem(const identity::Identity& id, const fs::path& cert, const fs::path& key) {
  auto made = peer::tls::certificate_for(id);
  if (!made) return false;
  const unsigned char* c = made->cert.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &c, static_cast<long>(made->cert.size())), X509_free);
  const unsigned char* k = made->key.der.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
      d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(made->key.der.size())), EVP_PKEY_free);
  FILE* cf = std::fopen(cert.c_str(), "w");
  FILE* kf = std::fopen(key.c_str(), "w");
  bool ok = x && pk && cf && kf && PEM_write_X509(cf, x.get()) == 1 &&
            PEM_write_PrivateKey(kf, pk.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (cf) std::fclose(cf);
  if (kf) std::fclose(kf);
  return ok;
}

void BM_LinkOpenAgainstOpensslServer(benchmark::State& state) {
  Agent agent;
  Client client(agent);
  auto& [mine, me, my_pins] = client;
  if (!agent.start()) return state.SkipWithError("the agent did not start");
  // s_server presents the agent's own certificate, so the same pinned client accepts both.
  const fs::path cert = mine.path / "agent.pem", key = mine.path / "agent.key";
  if (!write_pem(*agent.id, cert, key)) return state.SkipWithError("could not write the agent's certificate");
  const std::uint16_t ossl_port = free_port();
  pid_t ossl = -1;
  {
    std::vector<std::string> args{"openssl", "s_server", "-quiet", "-rev", "-tls1_3", "-accept",
                                  "127.0.0.1:" + std::to_string(ossl_port), "-cert", cert.string(), "-key",
                                  key.string(), "-Verify", "1", "-no_ticket", "-naccept", "100000"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&ossl, "openssl", &fa, nullptr, argv.data(), environ) != 0) ossl = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  std::this_thread::sleep_for(300ms);
  runtime::Runtime rt(1);
  const tcp::endpoint ossl_at(asio::ip::address_v4::loopback(), ossl_port);
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int i = 0; i < 300; ++i) {
      auto t0 = Clock::now();
      bool a = rt.block_on(open_link(&my_pins, agent.peer_endpoint(), &me, agent.id->node_id()));
      auto t1 = Clock::now();
      bool b = rt.block_on(open_tls_line(&my_pins, ossl_at, &me, agent.id->node_id()));
      auto t2 = Clock::now();
      if (!a || !b) {
        state.SkipWithError(a ? "the link to openssl s_server failed" : "the link to the agent failed");
        break;
      }
      // The first of each warms the shared contexts and the agent's caches.
      if (i == 0) continue;
      ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      theirs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
  }
  if (ossl > 0) {
    ::kill(ossl, SIGTERM);
    ::waitpid(ossl, nullptr, 0);
  }
  state.counters["agent_median_us"] = median(ours);
  state.counters["openssl_median_us"] = median(theirs);
  state.counters["ratio"] = median(theirs) > 0 ? median(ours) / median(theirs) : 0;
}
BENCHMARK(BM_LinkOpenAgainstOpensslServer)->Iterations(1)->Unit(benchmark::kMillisecond);

// A TCP connection from `source` that says nothing.
int silent_from(const char* source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return fd;
}

void BM_PinnedLinkDuringOneAddressFlood(benchmark::State& state) {
  raise_descriptor_limit();
  Agent agent;
  Client client(agent);
  auto& [mine, me, my_pins] = client;
  if (!agent.start()) return state.SkipWithError("the agent did not start");
  runtime::Runtime rt(1);
  std::vector<int> flood;
  int within = 0;
  double worst_ms = 0;
  for (auto _ : state) {
    // The flooder keeps reconnecting what the agent closes, so its share stays full.
    for (int i = 0; i < 70; ++i) flood.push_back(silent_from("127.0.0.2", agent.peer_port));
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 30; ++i) {
      for (int j = 0; j < 8; ++j) flood.push_back(silent_from("127.0.0.2", agent.peer_port));
      auto t0 = Clock::now();
      bool ok = rt.block_on(open_link(&my_pins, agent.peer_endpoint(), &me, agent.id->node_id()));
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      worst_ms = std::max(worst_ms, ms);
      if (ok && ms <= 1000) ++within;
    }
  }
  for (int fd : flood) ::close(fd);
  state.counters["opened_within_1s_of_30"] = within;
  state.counters["worst_ms"] = worst_ms;
}
BENCHMARK(BM_PinnedLinkDuringOneAddressFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleCpuWithRefusingPeers(benchmark::State& state) {
  Agent lonely, crowded;
  const std::uint16_t refusing = free_port();  // nothing listens there
  for (int i = 0; i < 100; ++i) pin(crowded.pins, identity::Identity::generate(), "127.0.0.1:" + std::to_string(refusing));
  if (!lonely.start() || !crowded.start()) return state.SkipWithError("an agent did not start");
  // Past the back-off's climb to its cap (10 minutes, reached after 10 min 35 s of failures),
  // then a whole cap's worth: the cost a refusing peer adds for ever, not the first retries.
  const auto settle = 11min, window = 10min;
  for (auto _ : state) {
    std::this_thread::sleep_for(settle);
    auto a0 = lonely.cpu(), b0 = crowded.cpu();
    std::this_thread::sleep_for(window);
    auto a1 = lonely.cpu(), b1 = crowded.cpu();
    const double per_minute = 60.0 / std::chrono::duration<double>(window).count();
    state.counters["none_cpu_ms_per_min"] = static_cast<double>((a1 - a0).count()) / 1000 * per_minute;
    state.counters["refusing100_cpu_ms_per_min"] = static_cast<double>((b1 - b0).count()) / 1000 * per_minute;
    state.counters["ratio"] = (a1 - a0).count() > 0 ? static_cast<double>((b1 - b0).count()) / (a1 - a0).count() : 0;
  }
}
BENCHMARK(BM_IdleCpuWithRefusingPeers)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RssAfterPageFlood(benchmark::State& state) {
  raise_descriptor_limit();
  Agent agent;
  auto made = token::load_or_create(agent.config);  // the agent takes the one it finds
  if (!made) return state.SkipWithError("could not make the browser token");
  const std::string token = *made;
  if (!agent.start()) return state.SkipWithError("the agent did not start");
  std::this_thread::sleep_for(2s);
  const long idle = agent.status_kb("VmRSS");
  long peak = 0;
  int greeted = 0;
  for (auto _ : state) {
    asio::io_context io;
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> pages;
    for (int i = 0; i < 1000; ++i) {
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
      boost::system::error_code ec;
      ws->next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), agent.port), ec);
      if (ec) break;
      ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::origin, std::string(guard::PAGE_ORIGIN));
      }));
      ws->handshake("127.0.0.1:" + std::to_string(agent.port), "/ws", ec);
      if (ec) break;
      beast::flat_buffer buffer;
      ws->read(buffer, ec);  // the welcome
      ws->text(true);
      ws->write(asio::buffer(R"({"type":"hello","protocol_version":4,"token":")" + token + "\"}"), ec);
      buffer.consume(buffer.size());
      ws->read(buffer, ec);  // ready
      if (!ec) ++greeted;
      pages.push_back(std::move(ws));
    }
    peak = agent.status_kb("VmRSS");
    for (auto& ws : pages) {
      boost::system::error_code ec;
      ws->next_layer().close(ec);
    }
    pages.clear();
    std::this_thread::sleep_for(10s);
  }
  const long after = agent.status_kb("VmRSS");
  state.counters["greeted"] = greeted;
  state.counters["idle_kb"] = static_cast<double>(idle);
  state.counters["peak_kb"] = static_cast<double>(peak);
  state.counters["after_10s_kb"] = static_cast<double>(after);
  state.counters["goal_kb"] = 1.25 * static_cast<double>(idle) + 2048;
}
BENCHMARK(BM_RssAfterPageFlood)->Iterations(1)->Unit(benchmark::kSecond);

// One namespace at 10.79.0.1/16 whose 10.79.1.0/24 is routed through a gateway with a
// hardware address nobody holds: SYNs to it go out and are never answered. A veth pair rather
// than a dummy interface, which not every kernel has; a permanent neighbour entry, since an
// unanswered ARP would report the host unreachable instead of silent.
struct Swallowing {
  std::string name = "cvbench" + std::to_string(::getpid());
  std::string why;
  bool made = false;
  Swallowing() {
    if (::geteuid() != 0) {
      why = "network namespaces need root";
      return;
    }
    for (const std::string& step :
         {"ip netns add " + name, "ip -n " + name + " link set lo up", "ip -n " + name + " link add d0 type veth peer name d1",
          "ip -n " + name + " addr add 10.79.0.1/16 dev d0", "ip -n " + name + " link set d0 up",
          "ip -n " + name + " link set d1 up",
          "ip -n " + name + " neigh add 10.79.0.2 lladdr 02:00:00:00:00:09 dev d0 nud permanent",
          "ip -n " + name + " route add 10.79.1.0/24 via 10.79.0.2 dev d0"}) {
      if (std::system((step + " 2>/dev/null").c_str()) != 0) {
        why = "`" + step + "` failed";
        return;
      }
      made = true;
    }
  }
  ~Swallowing() {
    if (made) (void)std::system(("ip netns del " + name).c_str());
  }
};

void BM_DialPassOverSilentPeers(benchmark::State& state) {
  raise_descriptor_limit();
  Swallowing ns;
  if (!ns.why.empty()) return state.SkipWithError(("no namespace: " + ns.why).c_str());
  Dir dir;
  auto me = std::make_shared<const identity::Identity>(identity::Identity::generate());
  auto pins = identity::PinStore::in(dir.path);
  for (int i = 0; i < 100; ++i)
    pin(pins, identity::Identity::generate(), "10.79.1." + std::to_string(i + 1));
  double seconds = -1;
  std::size_t threads = 0;
  std::thread inside([&] {
    int fd = ::open(("/var/run/netns/" + ns.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    runtime::Runtime rt(2);
    fleet::LocalNode local{.pins = pins,
                           .facts = std::make_shared<const identity::NodeFacts>(
                               identity::NodeFacts{.id = me->node_id(), .name = fleet::DisplayName("bench")})};
    agent::daemon::DiallerInputs in{.pins = pins,
                                    .fleet = std::make_shared<fleet::LocalFleet>(std::move(local)),
                                    .identity = me,
                                    .events = runtime::Broadcast<msg::server::ServerMsg>::make(4),
                                    .peer_port = 34334,
                                    .pool = &rt.blocking()};
    for (auto _ : state) {
      // The pool's threads, watched through the pass: a burst of dials must queue on it, not
      // grow it past its ceiling.
      std::atomic<bool> passing{true};
      std::thread watch([&] {
        while (passing) {
          threads = std::max(threads, rt.blocking().threads());
          std::this_thread::sleep_for(1ms);
        }
      });
      auto t0 = Clock::now();
      rt.block_on(agent::daemon::dial_pass(in));
      seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      passing = false;
      watch.join();
    }
    rt.shutdown();
  });
  inside.join();
  if (seconds < 0) return state.SkipWithError("could not enter the namespace");
  state.counters["pass_s"] = seconds;
  state.counters["pool_threads_max"] = static_cast<double>(threads);
}
BENCHMARK(BM_DialPassOverSilentPeers)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
