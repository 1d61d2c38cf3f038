// Opening a peer link on loopback: our dial (TCP connect, mutual TLS 1.3 with Ed25519
// certificates, the pinned check on both ends) plus the exchange of introductions, against
// `openssl s_time` doing mutual TLS 1.3 handshakes with Ed25519 certificates to
// `openssl s_server` in the same run. Goal: ours at most 1.5 times OpenSSL's own.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "agent/peer/frame.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using peer::link::tcp;

// Owns a fresh directory for one benchmark and deletes it on leaving scope. mkdtemp writes the
// chosen name over the X's, hence a writable array, and remove_all takes an error_code so that a
// failed removal does not throw from the destructor.
struct Dir {
  fs::path path;
  Dir() {
    char tmpl[] = "/tmp/peer-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void pin(const identity::PinStore& store, const identity::Identity& other) {
  (void)store.add(identity::Pin{other.node_id(), other.public_key_hex(), fleet::DisplayName("peer"), 0,
                                std::nullopt, false, false});
}

peer::link::SelfIntro intro(const char* name) {
  peer::link::SelfIntro i;
  i.name = name;
  i.os = "Linux";
  return i;
}

// The listener's work per connection: handshake, pinned check, answer.
runtime::Task<> answer(tcp::socket socket, peer::tls::Context ctx, identity::PinStore pins) {
  // The TLS context and pin store came in by value, so this coroutine's frame keeps its own while
  // the accept loop moves on.
  auto accepted = co_await peer::link::accept(std::move(socket), ctx, *runtime::std_clock());
  if (!accepted) co_return;
  // The store is read again for each connection. A load that fails and a peer that is not in it
  // end alike: the coroutine returns and the stream goes with it.
  auto loaded = pins.load();
  if (!loaded || !loaded->contains(accepted->peer.id)) co_return;
  // The read that follows keeps the stream alive until the client sends a frame or hangs up, so
  // the answer is not cut short by the stream's destruction.
  if (!co_await peer::link::answer_introduction(*accepted->stream, intro("server"), {}, std::nullopt)) co_return;
  (void)co_await peer::wire::read_frame(*accepted->stream);
}

// Runs until the first accept error, which closing the acceptor brings about. The acceptor is only
// borrowed, so it must outlive this coroutine.
runtime::Task<> accept_loop(tcp::acceptor* acceptor, runtime::Executor ex, peer::tls::Context ctx,
                            identity::PinStore pins) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(ex, asio::as_tuple(runtime::use_awaitable));
    if (ec) co_return;
    // Spawned rather than awaited, so a slow handshake does not delay the next accept.
    runtime::spawn(ex, "bench peer", answer(std::move(socket), ctx, pins));
  }
}

// The pointers stay valid because the caller blocks until this finishes. The link is local, so
// every call pays for a new connection and handshake.
runtime::Task<bool> open_link(const identity::PinStore* pins, tcp::endpoint to, const identity::Identity* id,
                              fleet::NodeId expected) {
  auto link = co_await peer::link::dial(*pins, to, *id, expected, *runtime::std_clock());
  if (!link) co_return false;
  auto got = co_await peer::link::introduce(**link, to, intro("client"), {}, *runtime::std_clock());
  co_return got.ok();
}

void BM_PeerDialAndIntroduce(benchmark::State& state) {
  Dir client_dir, server_dir;
  auto client = identity::Identity::generate(), server = identity::Identity::generate();
  auto client_pins = identity::PinStore::in(client_dir.path), server_pins = identity::PinStore::in(server_dir.path);
  // Both directions are needed, as each end checks the other's key against its own store.
  pin(client_pins, server);
  pin(server_pins, client);
  runtime::Runtime rt(2);
  auto open = std::make_shared<const std::function<bool()>>([] { return false; });
  auto ctx = peer::tls::server_config(server, peer::tls::PinnedPeerVerifier::while_joining(server_pins, open));
  if (!ctx) {
    state.SkipWithError(ctx.error().alternate().c_str());
    return;
  }
  auto strand = asio::make_strand(rt.executor());
  // Port 0 lets the kernel choose, and the next line reads the choice back. The socket already
  // listens here, so a dial made before the loop first runs waits in the backlog.
  tcp::acceptor acceptor(strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto to = tcp::endpoint(asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port());
  asio::co_spawn(strand, accept_loop(&acceptor, rt.executor(), *ctx, server_pins), asio::detached);
  for (auto _ : state) {
    if (!rt.block_on(open_link(&client_pins, to, &client, server.node_id()))) {
      state.SkipWithError("a dial failed");
      break;
    }
  }
  // Closed on the strand the accept loop runs on, so the two do not touch the acceptor at once.
  // The sleep gives the close and the loop's end time to run while the locals they refer to still
  // exist.
  asio::post(strand, [&] { acceptor.close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
// Wall time, since much of the work happens on the runtime's threads and not on the calling one.
BENCHMARK(BM_PeerDialAndIntroduce)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

// Starts argv with stdout and stderr sent to `log`; the child's pid.
pid_t start(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must come after stdout is opened on the log: the actions run in order, and this copies
  // whatever descriptor 1 is by then.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns its error instead of setting errno. Any failure becomes -1, which the
  // server's clean-up tests for.
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// One `s_time` run of mutual TLS 1.3 handshakes; the time is per handshake.
void BM_OpensslSTimeHandshake(benchmark::State& state) {
  Dir dir;
  const auto p = [&](const char* name) { return (dir.path / name).string(); };
  for (const char* who : {"server", "client"}) {
    if (run("openssl genpkey -algorithm ed25519 -out " + p(who) + ".key >/dev/null 2>&1 && openssl req -x509 -new -key " +
            p(who) + ".key -subj /CN=" + who + " -days 2 -out " + p(who) + ".pem >/dev/null 2>&1") != 0) {
      state.SkipWithError("openssl could not make the certificates");
      return;
    }
  }
  asio::io_context io;
  // Binds port 0 only to learn a free port, then closes so that s_server can take it.
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = std::to_string(probe.local_endpoint().port());
  probe.close();
  // `-Verify 1` makes the server demand a client certificate, which is what makes the handshake
  // mutual.
  pid_t server = start({"openssl", "s_server", "-quiet", "-tls1_3", "-accept", "127.0.0.1:" + port, "-cert",
                        p("server") + ".pem", "-key", p("server") + ".key", "-Verify", "1", "-no_ticket"},
                       dir.path / "server.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto _ : state) {
    const auto log = dir.path / "s_time.log";
    pid_t timer = start({"openssl", "s_time", "-connect", "127.0.0.1:" + port, "-new", "-tls1_3", "-time", "3",
                         "-cert", p("client") + ".pem", "-key", p("client") + ".key"},
                        log);
    int status = 0;
    // Waits for s_time to exit, so the log is complete before it is read.
    waitpid(timer, &status, 0);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    // Requiring "real seconds" passes over the line s_time prints about CPU time.
    if (!std::regex_search(text, m, std::regex(R"((\d+) connections in (\d+) real seconds)"))) {
      state.SkipWithError(("s_time said: " + text.substr(0, 300)).c_str());
      break;
    }
    const double handshakes = std::stod(m[1]), seconds = std::stod(m[2]);
    // Seconds per handshake: 3000 connections in 4 real seconds give 4 / 3000 = 0.001333, shown as
    // about 1333 us.
    state.SetIterationTime(seconds / handshakes);
    state.counters["handshakes"] = handshakes;
  }
  if (server > 0) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
}
// One iteration is already a run of several seconds averaged over its handshakes, and manual time
// makes the reported figure that average instead of the run's length.
BENCHMARK(BM_OpensslSTimeHandshake)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);

}  // namespace
