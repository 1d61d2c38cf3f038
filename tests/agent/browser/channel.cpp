/*
 * Runs the real browser server inside the test process and provides the clients that talk to it.
 * The Channel constructor binds a port, builds the shared state and spawns the serving task; the
 * destructor signals that task, waits for its promise and only then shuts the runtime down.
 * Clients are either a Python WebSocket script run as a separate process or a plain socket for
 * HTTP exchanges. The last two helpers count descriptors and event receivers, so that a test can
 * tell whether finished sessions let go of what they held.
 */
#include "channel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/runtime/spawn.hpp"
#include "core/io/process.hpp"
#include "support/fake_fs.hpp"

namespace browsertest {

namespace {

// The defaults are not in alphabetical order here, while the listing expected by the channel tests
// has them sorted by key.
const builtin::EmbeddedFile kAlpha{"fam/alpha.yaml",
                                   "model: org/Alpha-7B\ncontainer: img:1\nruntime: corvane\n"
                                   "defaults:\n  port: 8000\n  gpu_memory_utilization: 0.5\n  trust_remote_code: true\n"
                                   "  served_model_name: alpha\n"};
// The listing is expected to show the minimum, 2, as this recipe's node count.
const builtin::EmbeddedFile kZeta{"fam/zeta.yaml",
                                  "model: org/zeta\ncontainer: img:2\nruntime: corvane\nmin_nodes: 2\nmax_nodes: 4\n"};
const builtin::EmbeddedFile kForeign{"other/foreign.yaml", "model: org/f\ncontainer: img:3\nruntime: elsewhere\n"};
// The unclosed bracket makes this invalid YAML, so the entry cannot resolve and has to be absent
// from the listing.
const builtin::EmbeddedFile kBroken{"other/broken.yaml", "model: [\n"};
// An entry points to either a directory or a file, and the other pointer is null. The tree holds
// plain addresses, so all its parts are constants that outlive every registry set built on them.
const builtin::EmbeddedEntry kFamEntries[] = {{nullptr, &kAlpha}, {nullptr, &kZeta}};
const builtin::EmbeddedDir kFam{"fam", kFamEntries};
const builtin::EmbeddedEntry kOtherEntries[] = {{nullptr, &kBroken}, {nullptr, &kForeign}};
const builtin::EmbeddedDir kOther{"other", kOtherEntries};
const builtin::EmbeddedEntry kRootEntries[] = {{&kFam, nullptr}, {&kOther, nullptr}};
const builtin::EmbeddedDir kTree{"", kRootEntries};

// Takes the signal by value, so the coroutine's frame keeps it alive for as long as it is
// suspended.
runtime::Task<> until(std::shared_ptr<runtime::Signal> stop) { co_await stop->wait(); }

// The parameters are by value because the coroutine outlives the call that creates it; references
// could dangle after the first suspension.
runtime::Task<> serve(server::Listener listener, std::shared_ptr<const server::ServerState> state,
                      std::shared_ptr<runtime::Signal> stop, std::shared_ptr<std::promise<void>> done) {
  // Every argument named: g++ 12 destroys a temporary within a co_await expression twice.
  server::ServeOptions options;
  auto serving = server::serve(std::move(listener), std::move(state), until(std::move(stop)), std::move(options));
  auto served = co_await std::move(serving);
  EXPECT_TRUE(served.ok());
  // Set only after the server has returned, since the Channel destructor takes it as leave to shut
  // the runtime down.
  done->set_value();
}

}  // namespace

registry::RegistrySet test_registries() {
  auto fs = std::make_shared<testsupport::MemoryFileSystem>();
  // The capitals and the underscore make this file name no valid recipe id, so the listing has to
  // leave it out while keeping beta.
  fs->put("/r/team/recipes/Bad_Name.yaml", "model: org/b\ncontainer: img:1\nruntime: corvane\n");
  fs->put("/r/team/recipes/beta.yaml", "model: org/beta\ncontainer: img:1\nruntime: corvane\n");
  registry::RegistrySet set;
  set.builtin_tree = &kTree;
  set.remotes.push_back(
      registry::remote::RemoteRegistry{.name = "team", .url = "https://git.example/team", .path = "/r/team"}.with_fs(
          fs));
  return set;
}

Channel::Channel(Options options) {
  // Port 0 lets the kernel pick a free port. The bind comes before the state is built because the
  // state records the port actually obtained.
  auto listener = server::bind(rt_.executor(), 0);
  EXPECT_TRUE(listener.ok());
  port_ = listener->local_endpoint().port();
  state_ = std::make_shared<server::ServerState>(server::ServerState{
      .registries = std::make_shared<const registry::RegistrySet>(test_registries()),
      .token = kToken,
      .node = std::make_shared<const identity::NodeFacts>(
          identity::NodeFacts{.accelerator = "NVIDIA GB10", .cannot_launch = options.can_launch_reason}),
      .events = runtime::Broadcast<server::ServerMsg>::make(256),
      .port = port_,
      .dev_origins = options.dev_origins,
      .blocking = rt_.blocking(),
      .launch = options.launch ? options.launch(rt_.blocking()) : nullptr,
      .relay = std::move(options.relay),
  });
  stop_ = std::make_shared<runtime::Signal>(rt_.executor());
  runtime::spawn(rt_.executor(), "browser server", serve(std::move(*listener), state_, stop_, done_));
}

Channel::~Channel() {
  stop_->notify();
  // The wait is bounded, so a server that ignores the signal shows up as a failed expectation and
  // not as an endless wait at this point.
  EXPECT_EQ(done_->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The signal belongs to the runtime's I/O context, which shutdown destroys.
  stop_.reset();
  rt_.shutdown();
}

std::string ws_client(const std::string& url, const std::string& origin, const std::vector<std::string>& actions,
                      const std::vector<std::string>& prefix) {
  // The prefix comes first because it is a command that runs the rest of the list as its
  // arguments.
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {"/usr/bin/python3", CORVANECTL_TEST_DATA "/browser/ws_client.py", url, origin});
  argv.insert(argv.end(), actions.begin(), actions.end());
  io::process::StdProcessRunner runner;
  auto out = runner.run(argv);
  EXPECT_TRUE(out.ok());
  if (!out) return "";
  EXPECT_EQ(out->code, 0) << out->stderr;
  return out->stdout;
}

std::string http_exchange(std::uint16_t port, const std::string& request, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  // The local port stays 0, so the kernel chooses one; binding serves to set the address the
  // server sees as the client's.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Without a limit, a server that neither answers nor closes would block the read for good. After
  // 10 s the read fails, the loop ends and whatever has arrived is returned.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    reply.append(buf, static_cast<std::size_t>(n));
    // An upgraded connection stays open: the head of the 101 is all there is to read.
    if (reply.starts_with("HTTP/1.1 101") && reply.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return reply;
}

std::string status_and_body(const std::string& answer) {
  auto head_end = answer.find("\r\n\r\n");
  // An answer cut off within its head is returned whole behind a marker, so a failed comparison
  // shows what did arrive.
  if (head_end == std::string::npos) return "incomplete: " + answer;
  // "HTTP/1.1 200 OK", some headers, a blank line and "hi" become "HTTP/1.1 200 OK | hi"; the 4
  // skips the blank line's own bytes.
  return answer.substr(0, answer.find("\r\n")) + " | " + answer.substr(head_end + 4);
}

std::size_t open_fds() {
  std::size_t n = 0;
  // The listing itself holds a descriptor open and counts it, but it does so in every call, so
  // comparing two counts stays fair.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

void expect_sessions_released(const Channel& ch, std::size_t before) {
  std::size_t fds = 0, receivers = 0;
  // Sessions end on the server's threads, possibly after the client has gone, so this polls up to
  // 500 times at 10 ms and stops as soon as both conditions hold.
  for (int i = 0; i < 500; ++i) {
    fds = open_fds();
    receivers = ch.state().events.receivers();
    if (fds <= before && receivers == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(fds, before);
  EXPECT_EQ(receivers, 0u);
}

}  // namespace browsertest
