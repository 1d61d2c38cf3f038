#pragma once
// Network namespaces made for one test and deleted (with their links) when it ends, joined
// on one segment by a bridge in a namespace of their own. Names carry the process id, so
// tests running at once never share one. Needs root.

#include <unistd.h>

#include <string>
#include <vector>

#include "core/io/process.hpp"

namespace fleettest {

// Runs `ip` with `args`: "" when it succeeded, else what it said.
inline std::string ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  io::process::StdProcessRunner runner;
  auto r = runner.run_within(argv, std::chrono::seconds(10));
  if (!r) return r.error().alternate();
  return r->code == 0 ? "" : r->stderr + r->stdout;
}

// Namespaces made for one test, deleted (with their links) when it ends.
class Namespaces {
 public:
  ~Namespaces() {
    for (const auto& n : names_) ip({"netns", "del", n});
  }
  // The name made, or an empty text (with the reason in `why`) when it cannot be made.
  std::string add(const std::string& suffix, std::string& why) {
    const std::string name = "cvt" + std::to_string(::getpid()) + "-" + suffix;
    why = ip({"netns", "add", name});
    if (!why.empty()) return "";
    names_.push_back(name);
    why = ip({"-n", name, "link", "set", "lo", "up"});
    return why.empty() ? name : "";
  }
  // The bridge in `hub` that `attach` links join.
  std::string bridge(const std::string& hub) {
    if (auto failed = ip({"-n", hub, "link", "add", "br0", "type", "bridge"}); !failed.empty()) return failed;
    return ip({"-n", hub, "link", "set", "br0", "up"});
  }
  // A link from `space` (at `address`/24) to the bridge in `hub`.
  std::string attach(const std::string& space, const std::string& address, const std::string& hub,
                     const std::string& tag) {
    const std::string base = "cv" + std::to_string(::getpid() % 1000000) + tag;
    const std::string inside = base + "n", outside = base + "h";
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"link", "add", inside, "netns", space, "type", "veth", "peer", "name", outside, "netns", hub},
             {"-n", hub, "link", "set", outside, "master", "br0"},
             {"-n", hub, "link", "set", outside, "up"},
             {"-n", space, "addr", "add", address + "/24", "dev", inside},
             {"-n", space, "link", "set", inside, "up"}}) {
      if (auto failed = ip(step); !failed.empty()) return failed;
    }
    return "";
  }
  // Moves `space` on the link `attach` made with `tag` from the address `from` to `to` (/24).
  std::string readdress(const std::string& space, const std::string& tag, const std::string& from,
                        const std::string& to) {
    const std::string inside = "cv" + std::to_string(::getpid() % 1000000) + tag + "n";
    if (auto failed = ip({"-n", space, "addr", "del", from + "/24", "dev", inside}); !failed.empty()) return failed;
    return ip({"-n", space, "addr", "add", to + "/24", "dev", inside});
  }
  // Pulls the cable of the link `attach` made with `tag`: its end at the bridge goes down.
  std::string cut(const std::string& hub, const std::string& tag) { return bridge_end(hub, tag, "down"); }
  // Plugs it back.
  std::string plug(const std::string& hub, const std::string& tag) { return bridge_end(hub, tag, "up"); }

 private:
  std::string bridge_end(const std::string& hub, const std::string& tag, const char* state) {
    return ip({"-n", hub, "link", "set", "cv" + std::to_string(::getpid() % 1000000) + tag + "h", state});
  }

  std::vector<std::string> names_;
};

}  // namespace fleettest
