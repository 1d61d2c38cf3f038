/*
 * Builds a real BenchHost whose directories lie in a temporary directory, and offers short ways to
 * submit jobs and to form the replies a test expects. The host reads wall time and free disk
 * through callbacks into the fixture, so assigning to wall or disk takes effect on its next
 * reading. The monotonic clock is separate and is moved by advancing it.
 */
#pragma once
// A bench host over a scratch cache directory, with time and free disk under the test's
// control.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "agent/bench/host.hpp"
#include "support/paths.hpp"

namespace benchtest {

template <class T, class E>
T ok(base::Result<T, E> r) {
  EXPECT_TRUE(r) << (r ? "" : fmt::format("{}", r.error()));
  return std::move(*r);
}

// Repeats one hex digit to the full length of 64, so different digits give different nodes.
inline fleet::NodeId node(char hex) { return ok(fleet::NodeId::parse(std::string(64, hex))); }
inline msg::bench::JobId job_id(std::string_view s) { return ok(msg::bench::JobId::parse(s)); }
inline msg::bench::JobKey job_key(std::string_view s) { return ok(msg::bench::JobKey::parse(s)); }
inline msg::bench::Sha sha(char hex = 'a') { return ok(msg::bench::Sha::parse(std::string(40, hex))); }
inline msg::bench::GateId gate(std::string_view s = "gate_a") { return ok(msg::bench::GateId::parse(s)); }

struct HostFixture {
  // Declared first and so destroyed last: members go in reverse order, and the host is released
  // before the io context and its directory.
  testsupport::TempDir tmp;
  boost::asio::io_context io;
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1'700'000'000)};
  // 1 TiB, far above what a default configuration requires; nullopt stands for a failed reading.
  std::optional<std::uint64_t> disk = std::uint64_t{1} << 40;
  fleet::NodeId self = node('1');
  std::shared_ptr<bench::host::BenchHost> host;

  // Paths in the given configuration are overwritten, while a hardware class the test set is kept.
  // The identity must be settled before create, which receives it.
  explicit HostFixture(bench::config::BenchConfig cfg = {}, std::optional<fleet::NodeId> as = std::nullopt) {
    if (as) self = *as;
    cfg.hardware = cfg.hardware.empty() ? "box-a" : cfg.hardware;
    cfg.cache_dir = tmp / "cache";
    cfg.corvane_home = tmp / "home";
    cfg.corvane_repo = tmp / "repo";
    // Both callbacks capture this, so the fixture must stay at its address while the host lives.
    bench::host::HostDeps deps{clock, [this] { return wall; }, [this] { return disk; }};
    host = ok(bench::host::BenchHost::create(cfg, self, io.get_executor(), deps));
  }

  bench::host::Submission submission(std::string_view key = "k1") const {
    return bench::host::Submission{job_key(key), sha(), gate(), {}, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt};
  }
  msg::bench::BenchRep submit(std::string_view key = "k1", fleet::NodeId from = node('2')) {
    return host->submit(from, submission(key));
  }
  // Records a failure without stopping the test, and returns a placeholder id so that the caller
  // can go on.
  msg::bench::JobId accepted(const msg::bench::BenchRep& rep) const {
    auto* a = std::get_if<msg::bench::BenchRep::Accepted>(&rep.v);
    if (!a) {
      std::string shown;
      rep.fmt(shown);
      ADD_FAILURE() << "not accepted: " << shown;
      return job_id("none");
    }
    return a->job;
  }
  // Includes this node's id, so an equality check also covers who refused.
  msg::bench::BenchRep refused(msg::bench::BenchRefusal::Variant why) const {
    return msg::bench::BenchRep{msg::bench::BenchRep::Refused{self, msg::bench::BenchRefusal{std::move(why)}}};
  }
};

inline std::string shown(const msg::bench::BenchRep& rep) {
  std::string out;
  rep.fmt(out);
  return out;
}

}  // namespace benchtest
