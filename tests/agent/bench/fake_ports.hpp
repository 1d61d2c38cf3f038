/*
 * Stands in for the real ports so that a test can steer a job through its steps without git, a
 * build or a child process. An override typically logs its name, then returns what its on_ hook
 * returns; a test replaces a hook to inject a failure or a different answer, and afterwards reads
 * the order of steps with seen(). The mutex guards the call log alone, so hooks, counters and
 * recorded arguments should be set or read while no other thread is using the object.
 */
#pragma once
// Scripted ports for the job machine and the runner: every operation answers what its hook
// says (by default, a job that builds, runs, exits 0 with a pass verdict and leaves one
// record) and is logged by name.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/bench/ports.hpp"

namespace benchtest {

using bench::ports::ArtifactMeta;
using bench::ports::ChildSpec;
using bench::ports::Spawned;
using bench::ports::WaitEnd;

// The given text is the inner cause and "git failed" the context wrapped round it, so a test can
// tell whether a message shows one layer or both.
inline base::Error boom(std::string_view what) { return base::Error(std::string(what)).context("git failed"); }

// The kind follows the suffix: "r.json.sig" becomes a Signature at .benchmarks/gate_a/r.json.sig,
// and a name without .sig becomes a Record. The size and the 64 zeros are fixed and describe no
// real file.
inline ArtifactMeta record_meta(std::string name = "r.json") {
  bool sig = name.ends_with(".sig");
  return ArtifactMeta{name, ".benchmarks/gate_a/" + name, 10, std::string(64, '0'),
                      sig ? msg::bench_event::ArtifactKind::Signature : msg::bench_event::ArtifactKind::Record};
}

struct FakePorts final : bench::ports::Ports {
  // Mutable so that the const seen() can lock it.
  mutable std::mutex mu;
  std::vector<std::string> calls;
  // Stands still until a test changes it, so timestamps taken from it are predictable.
  std::uint64_t clock_ms = 1'700'000'000'000;
  int has_commit_calls = 0;

  // Receives the number of earlier calls, 0 for the first. A hook returning nth > 0 therefore
  // reports the commit missing at first and present on the second look, as after a fetch.
  std::function<base::Result<bool>(int nth)> on_has_commit = [](int) { return true; };
  std::function<base::Status()> on_fetch = [] { return base::Status{}; };
  std::function<base::Result<bool>()> on_published = [] { return true; };
  std::function<base::Result<std::filesystem::path>()> on_worktree = [] {
    return std::filesystem::path("/wt/aaaa");
  };
  // The default is a miss, so a caller that looks in the cache first still has a reason to build.
  std::function<base::Result<bench::ports::CachedBinary>()> on_cached = [] {
    return bench::ports::CachedBinary{bench::ports::CacheMiss{bench::ports::CacheMiss::NoBuild{}}};
  };
  std::function<base::Result<bench::ports::Built>(const bench::ports::CancelFlag&)> on_build =
      [](const bench::ports::CancelFlag&) {
        return bench::ports::Built{"/cache/build/cor", std::string(64, 'b'), 7};
      };
  std::function<base::Result<bool>()> on_recipes = [] { return false; };
  std::function<base::Result<std::vector<std::string>>()> on_gates = [] {
    return std::vector<std::string>{"gate_a", "gate_b"};
  };
  std::function<base::Result<std::vector<std::string>>(const std::vector<std::string>&)> on_bad_params =
      [](const std::vector<std::string>&) { return std::vector<std::string>{}; };
  // One file exists before the run. The default on_collect does not list it, as if it had been
  // recognised as old.
  std::function<base::Result<bench::ports::Snapshot>()> on_record_state = [] {
    return bench::ports::Snapshot{{"old.json", 5}};
  };
  std::function<base::Result<Spawned>(const ChildSpec&)> on_spawn = [](const ChildSpec&) {
    return Spawned{777, 4242};
  };
  // The default delivers its log event synchronously, before wait returns. The hook gets the spec
  // but not the Spawned value, so it cannot tell which child was waited for.
  std::function<base::Result<WaitEnd>(const ChildSpec&, const bench::ports::CancelFlag&,
                                      const bench::ports::OnEvent&)>
      on_wait = [](const ChildSpec&, const bench::ports::CancelFlag&, const bench::ports::OnEvent& on_event) {
        on_event(bench::ports::EventKind{bench::ports::EventKind::Log{msg::bench_event::LogStream::Run, {"hello"}}});
        return WaitEnd{WaitEnd::Exited{0, msg::bench_event::Verdict{msg::bench_event::VerdictKind::Pass, "ok"}}};
      };
  std::function<base::Result<std::vector<ArtifactMeta>>()> on_collect = [] {
    return std::vector<ArtifactMeta>{record_meta("r.json"), record_meta("r.json.sig")};
  };

  // Written by both spawn and wait, so it holds the spec of whichever ran last.
  ChildSpec last_spec;
  std::vector<Spawned> killed;

  // The lock is released on return, before the hook runs. A hook may therefore call seen() itself;
  // with the lock still held, that would deadlock on this non-recursive mutex.
  void log(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  // Returns a copy, so the caller can examine it while further calls are being logged.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu);
    return calls;
  }

  // Leaves no entry in the log, so reading the clock does not disturb an expected list of steps.
  std::uint64_t now_ms() override { return clock_ms; }
  base::Result<bool> has_commit(const bench::ports::Sha&) override {
    log("has_commit");
    // The old value is passed and then incremented, which makes the hook's count start at 0.
    return on_has_commit(has_commit_calls++);
  }
  base::Status fetch() override {
    log("fetch");
    return on_fetch();
  }
  base::Result<bool> published(const bench::ports::Sha&) override {
    log("published");
    return on_published();
  }
  base::Result<std::filesystem::path> worktree(const bench::ports::Sha&) override {
    log("worktree");
    return on_worktree();
  }
  base::Result<bench::ports::CachedBinary> cached_binary(const bench::ports::Sha&) override {
    log("cached_binary");
    return on_cached();
  }
  base::Result<bench::ports::Built> build(const bench::ports::Sha&, const std::filesystem::path&,
                                          const bench::ports::CancelFlag& cancel) override {
    log("build");
    return on_build(cancel);
  }
  base::Result<bool> ensure_recipes(const std::filesystem::path&) override {
    log("ensure_recipes");
    return on_recipes();
  }
  base::Result<std::vector<std::string>> known_gates(const std::filesystem::path&) override {
    log("known_gates");
    return on_gates();
  }
  base::Result<std::vector<std::string>> bad_params(const std::filesystem::path&, std::string_view,
                                                    const std::vector<std::string>& keys) override {
    log("bad_params");
    return on_bad_params(keys);
  }
  base::Result<Spawned> spawn(const ChildSpec& spec) override {
    log("spawn");
    // Stored before the hook runs, so the spec can be checked even when the hook returns an error.
    last_spec = spec;
    return on_spawn(spec);
  }
  base::Result<WaitEnd> wait(const Spawned&, const ChildSpec& spec, const bench::ports::CancelFlag& cancel,
                             const bench::ports::OnEvent& on_event) override {
    log("wait");
    last_spec = spec;
    return on_wait(spec, cancel, on_event);
  }
  // Has no hook and signals no process; the child is kept in killed for the test to compare.
  void kill(const Spawned& child) override {
    log("kill");
    killed.push_back(child);
  }
  base::Result<bench::ports::Snapshot> record_state(const std::filesystem::path&, std::string_view) override {
    log("record_state");
    return on_record_state();
  }
  // The snapshot is ignored: no comparison of before and after takes place, and the hook alone
  // decides which artifacts are new.
  base::Result<std::vector<ArtifactMeta>> collect(const std::filesystem::path&, std::string_view,
                                                  const bench::ports::Snapshot&,
                                                  const std::filesystem::path&) override {
    log("collect");
    return on_collect();
  }
};

}  // namespace benchtest
