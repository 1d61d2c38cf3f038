#pragma once
// Two network namespaces joined by a veth pair, made by the test and removed with it, so
// that multicast goes only between them. Needs root; `skip_reason` says why when it could
// not be made.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/io/process.hpp"

namespace testsupport {

class NetnsPair {
 public:
  // Namespace a holds interface "va" at 10.77.0.1/24, b holds "vb" at 10.77.0.2/24.
  NetnsPair() {
    static std::atomic<int> counter{0};
    std::string tag = fmt::format("{}x{}", getpid(), counter++);
    a_ = "cvdisc" + tag + "a";
    b_ = "cvdisc" + tag + "b";
    if (geteuid() != 0) {
      skip_ = "creating network namespaces needs root; skipping the namespace discovery test";
      return;
    }
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", a_},
        {"ip", "netns", "add", b_},
        {"ip", "link", "add", "va", "netns", a_, "type", "veth", "peer", "name", "vb", "netns", b_},
        {"ip", "-n", a_, "addr", "add", "10.77.0.1/24", "dev", "va"},
        {"ip", "-n", b_, "addr", "add", "10.77.0.2/24", "dev", "vb"},
        {"ip", "-n", a_, "link", "set", "va", "up"},
        {"ip", "-n", b_, "link", "set", "vb", "up"},
        {"ip", "-n", a_, "link", "set", "lo", "up"},
        {"ip", "-n", b_, "link", "set", "lo", "up"},
    };
    for (const auto& argv : steps) {
      auto r = runner_.run(argv);
      if (!r || r->code != 0) {
        skip_ = fmt::format("network namespaces are not available here (`{}` failed: {}); skipping",
                            fmt::join(argv, " "), r ? r->stderr : r.error().alternate());
        return;
      }
      created_ = true;
    }
  }
  ~NetnsPair() {
    if (!created_) return;
    (void)runner_.run({"ip", "netns", "del", a_});
    (void)runner_.run({"ip", "netns", "del", b_});
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& skip_reason() const { return skip_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  // Runs `fn` on a thread that has entered namespace `name`: sockets it opens live there.
  static bool run_in(const std::string& name, const std::function<void()>& fn) {
    bool entered = false;
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  io::process::StdProcessRunner runner_;
  std::string a_, b_, skip_;
  bool created_ = false;
};

}  // namespace testsupport
