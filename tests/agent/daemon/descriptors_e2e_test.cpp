// What a child of a real agent inherits: a `docker` that lists its own descriptors and leaves
// a helper behind, as a plugin or a daemon started by it does. The child holds its standard
// streams and nothing else, so once the agent has stopped nothing holds its ports and the
// next agent can bind them. The runner closes every descriptor above standard error in the
// child, which would hide one the agent left inheritable: so the agent's own descriptors are
// read too, while it holds a page and a connection on its peer port that it accepted.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_fleet.hpp"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

bool wait_for_file(const std::filesystem::path& p) {
  for (int i = 0; i < 400 && !std::filesystem::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return std::filesystem::exists(p);
}

// The descriptors above standard error that `pid` holds without close-on-exec, with what
// each is ("7 socket:[1234]").
std::vector<std::string> inheritable(pid_t pid) {
  std::vector<std::string> out;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string fd = it->path().filename().string();
    if (std::stoi(fd) <= 2) continue;
    const std::string info = read_file(proc / "fdinfo" / fd);
    const auto at = info.find("flags:");
    if (at == std::string::npos) continue;  // closed meanwhile
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    if ((flags & O_CLOEXEC) == 0) out.push_back(fd + " " + std::filesystem::read_symlink(it->path(), ec).string());
  }
  return out;
}

// The local ends of the established TCP connections on `port` ("socket:[1234]"): on a
// listening port, the connections accepted from it, or still waiting to be.
std::vector<std::string> established_on(std::uint16_t port) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_file(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      // "0: 0100007F:A5B4 0100007F:9C40 01 … uid timeout inode …"
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state == "01" && colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
        out.push_back("socket:[" + inode + "]");
    }
  }
  return out;
}

// What each descriptor of `pid` refers to.
std::vector<std::string> held_by(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code gone;
    out.push_back(std::filesystem::read_symlink(it->path(), gone).string());
  }
  return out;
}

// Waits (at most 20 s) until `pid` holds a connection accepted on each of `ports`.
bool holds_accepted(pid_t pid, std::initializer_list<std::uint16_t> ports) {
  auto all_held = [&] {
    const auto held = held_by(pid);
    for (const std::uint16_t port : ports) {
      const auto on = established_on(port);
      const bool one = std::any_of(on.begin(), on.end(), [&](const std::string& s) {
        return std::find(held.begin(), held.end(), s) != held.end();
      });
      if (!one) return false;
    }
    return true;
  };
  for (int i = 0; i < 400 && !all_held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return all_held();
}

// A connection to `port` on loopback that says nothing; closed with the object.
struct Silent {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit Silent(std::uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~Silent() { ::close(fd); }
  bool connected = false;
};

// Waits (at most 20 s) until the agent has not called `docker` for 2.5 s: its vitals are no
// longer asked for. An agent stopped during a vitals sample can crash on its way out (the
// sample runs on after the process's context is gone), which is not what this test is about.
void wait_until_quiet(const std::filesystem::path& calls) {
  auto size = [&] { return std::filesystem::exists(calls) ? std::filesystem::file_size(calls) : 0; };
  auto last = size();
  int still = 0;
  for (int i = 0; i < 200 && still < 25; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = size();
    still = now == last ? still + 1 : 0;
    last = now;
  }
}

// Whether a listener can be bound at `address`:`port` as an agent binds it.
bool port_free(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &at.sin_addr);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

// A page client on a thread of its own, waiting for the file `release` before it goes on;
// released and joined whatever the test's outcome.
struct Page {
  std::thread client;
  std::filesystem::path release;
  void finish() {
    write_file(release, "");
    if (client.joinable()) client.join();
  }
  ~Page() { finish(); }
};

// Ends the helper the fake left behind, whatever the test's outcome.
struct Helper {
  std::filesystem::path pid_file;
  pid_t pid() const {
    const std::string text = std::filesystem::exists(pid_file) ? read_file(pid_file) : "";
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  ~Helper() {
    if (pid_t p = pid(); p > 0) kill(p, SIGKILL);
  }
};

TEST(AgentDescriptors, AcceptedConnectionsAreCloseOnExecAChildHoldsOnlyItsStreamsAndAHelperHoldsNoPort) {
  TempDir scratch;
  const auto bin = scratch / "bin";
  // The first call once the agent is up (the page's status below asks for the containers)
  // lists what it was given and leaves a helper running, detached from its output so that
  // the agent does not wait for it.
  write_file(bin / "docker",
             fmt::format("#!/bin/sh\n"
                         "d='{}'\n"
                         "echo \"$1\" >> \"$d/calls\"\n"
                         "if [ -f \"$d/up\" ] && mkdir \"$d/first\" 2>/dev/null; then\n"
                         "  ls -l /proc/self/fd > \"$d/fds.tmp\" 2>&1; mv \"$d/fds.tmp\" \"$d/fds\"\n"
                         "  sleep 60 </dev/null >/dev/null 2>&1 &\n"
                         "  echo $! > \"$d/helper.tmp\"; mv \"$d/helper.tmp\" \"$d/helper\"\n"
                         "fi\n"
                         "[ \"$1\" = info ] && echo 24.0.7\n"
                         "exit 0\n",
                         scratch.path().string()),
             true);
  write_file(bin / "nvidia-smi", "#!/bin/sh\nexit 9\n", true);
  const std::string path = bin.string() + ":/bin:/usr/bin";
  Helper helper{scratch / "helper"};

  fleettest::Agent agent{"descriptors"};
  ASSERT_TRUE(agent.start(path));
  // A page stays connected until the test has looked, then asks for the status, which starts
  // the child while the page waits for its answer.
  const auto paged = scratch / "paged", looked = scratch / "looked";
  Page page{std::thread([&] {
              agent.page(fleettest::greeted(agent, {"mark:" + paged.string(), "await:" + looked.string(),
                                                    "send:{\"type\":\"status\",\"id\":1}", "reply"}));
            }),
            looked};
  ASSERT_TRUE(wait_for_file(paged)) << agent.process->err();
  // A caller on the peer port that has not begun its handshake: the agent holds it for a while.
  Silent caller(agent.peer_port);
  ASSERT_TRUE(caller.connected);
  ASSERT_TRUE(holds_accepted(agent.process->pid(), {agent.port, agent.peer_port}));
  // Everything the agent opened is close-on-exec from the start: its listeners, its files, and
  // every connection it accepted.
  EXPECT_EQ(inheritable(agent.process->pid()), std::vector<std::string>{});
  write_file(scratch / "up", "");
  page.finish();
  ASSERT_TRUE(wait_for_file(scratch / "fds")) << agent.process->err();
  ASSERT_TRUE(wait_for_file(scratch / "helper"));
  EXPECT_EQ(inheritable(agent.process->pid()), std::vector<std::string>{});
  wait_until_quiet(scratch / "calls");
  agent.stop();
  ASSERT_GT(helper.pid(), 0);
  ASSERT_EQ(kill(helper.pid(), 0), 0) << "the helper should outlive the agent";

  // "lr-x------ 1 root root 64 Dec 16 14:00 3 -> /proc/4242/fd": above standard error only
  // the listing's own directory.
  const std::string listed = read_file(scratch / "fds");
  static const std::regex entry(R"((\d+) -> (.*))");
  int entries = 0;
  for (std::sregex_iterator it(listed.begin(), listed.end(), entry), end; it != end; ++it) {
    ++entries;
    const int fd = std::stoi((*it)[1]);
    const std::string target = (*it)[2];
    if (fd <= 2) continue;
    EXPECT_TRUE(target.starts_with("/proc/") && target.ends_with("/fd"))
        << "the child inherited descriptor " << fd << " (" << target << ")\n" << listed;
  }
  EXPECT_GE(entries, 3) << listed;

  // The helper still runs; the ports are free all the same: a new agent's binds succeed.
  EXPECT_TRUE(port_free("127.0.0.1", agent.port));
  EXPECT_TRUE(port_free("0.0.0.0", agent.peer_port));
}

}  // namespace
