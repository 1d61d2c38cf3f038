// The diagnostic forms of peer frames: what a person reads at the end of every error about
// an unexpected frame.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "msg_support.hpp"
#include "protocol/peer/wire.hpp"

namespace {

using peer::wire::PeerFrame;
using F = PeerFrame;
using namespace msgtest;

// The frame's fmt writes into a string the caller supplies; starting from an empty one leaves just
// the frame's own text to compare.
std::string shown(const PeerFrame& f) {
  std::string out;
  f.fmt(out);
  return out;
}

// Builds the expected debug form of node(b), whose bytes are shown as decimal numbers and not as
// the hex of to_string: node_debug(7) is NodeId([7, 7, ..., 7]) with 32 sevens. The separator goes
// before every number but the first.
std::string node_debug(std::uint8_t b) {
  std::string out = "NodeId([";
  for (int i = 0; i < 32; ++i) out += (i ? ", " : "") + std::to_string(b);
  return out + "])";
}

TEST(PeerFrameDebug, ShowsEveryShapeOnOneLine) {
  cluster::RankAssignment a{node(7), 1, 2, "10.0.0.1", 29500, "qwen3", "h", {}};
  // Keys go in as b, a, c, d and are expected back as a, b, c, d, so the shown order is that of
  // the keys. The int64_t is spelled out because a plain int would match the int64_t, double and
  // bool overloads of sv equally well and not compile.
  a.settings["b"] = sv(std::int64_t{-1});
  a.settings["a"] = sv(2.0);
  a.settings["c"] = sv("x");
  a.settings["d"] = sv(false);
  struct Case {
    PeerFrame frame;
    std::string want;
  };
  // Cases are pushed one by one so that each is moved in; a braced list would copy its elements,
  // and the PreviewRank frame is built around a std::unique_ptr.
  std::vector<Case> cases;
  // The reason holds quotes, a real newline and a backslash. Each must come out escaped, or the
  // frame would spread over two lines.
  cases.push_back({F{F::PairRefused{"say \"no\"\nnow\\"}}, R"(PairRefused { reason: "say \"no\"\nnow\\" })"});
  cases.push_back({F{F::Prepared{"e", {cluster::PrepareReply::Prepared{}}}}, R"(Prepared { epoch: "e", reply: Prepared })"});
  cases.push_back({F{F::Prepared{"e", {cluster::PrepareReply::Refused{"busy"}}}},
                   R"(Prepared { epoch: "e", reply: Refused { reason: "busy" } })"});
  cases.push_back({F{F::Hello{1, "n", true, "a", "", {}, std::nullopt, std::nullopt}},
                   R"(Hello { version: 1, name: "n", can_launch: true, accelerator: "a", os: "", addresses: [], )"
                   R"(version_max: None, vouched: None })"});
  // An empty vouched list shows as Some([]), an absent one as None in the case before, so a reader
  // can tell the two apart.
  cases.push_back({F{F::Hello{1, "n", false, "a", "linux",
                              {{"ib0", "fe80::1", 64, fleet::LinkClass::InfiniBand, std::nullopt, true}}, 3,
                              std::vector<fleet::vouch::VouchedPeer>{}}},
                   R"(Hello { version: 1, name: "n", can_launch: false, accelerator: "a", os: "linux", )"
                   R"(addresses: [NodeAddress { iface: "ib0", addr: "fe80::1", prefix_len: 64, class: InfiniBand, )"
                   R"(speed_mbps: None, rdma: true }], version_max: Some(3), vouched: Some([]) })"});
  cases.push_back({F{F::Aborted{"e"}}, R"(Aborted { epoch: "e" })"});
  cases.push_back({F{F::Abort{"e"}}, R"(Abort { epoch: "e" })"});
  cases.push_back({F{F::RankPreviewed{"docker run", {"x", "y"}}}, R"(RankPreviewed { command: "docker run", unmapped: ["x", "y"] })"});
  cases.push_back({F{F::RankLiveness{"c", false}}, R"(RankLiveness { container: "c", running: false })"});
  // The assignment is shown by its contents, although the frame is given it through a pointer.
  cases.push_back({F{F::PreviewRank{std::make_unique<cluster::RankAssignment>(a)}},
                   "PreviewRank { assignment: RankAssignment { node: " + node_debug(7) +
                       R"(, rank: 1, world_size: 2, master_addr: "10.0.0.1", master_port: 29500, recipe: "qwen3", )"
                       R"(recipe_hash: "h", settings: {"a": Float(2.0), "b": Int(-1), "c": Str("x"), "d": Bool(false)} } })"});
  cases.push_back({F{F::ControlTo{node(1), {msg::control::ControlReq::Status{}}}},
                   "ControlTo { node: " + node_debug(1) + ", req: Status }"});
  cases.push_back({F{F::Control{{msg::control::ControlReq::Stop{rid("a")}}}},
                   R"(Control { req: Stop { recipe: RecipeId("a") } })"});
  fleet::node::NodeVitals v;
  // A double this large is shown with an exponent, while the setting 2.0 above keeps its decimal
  // point. Metrics left unset show as Unsupported.
  v.power_w = fleet::node::Metric::from(1e16);
  v.agent_uptime_s = 3;
  cases.push_back({F{F::Vitals{v}},
                   "Vitals { vitals: NodeVitals { accelerator_util: Unsupported, sm_clock_mhz: Unsupported, "
                   "sm_clock_healthy_mhz: None, temperature_c: Unsupported, power_w: Reading { value: 1e16 }, "
                   "memory_used_frac: Unsupported, memory_total_bytes: Unsupported, disk_free_bytes: Unsupported, "
                   "docker_ok: false, agent_uptime_s: 3 } }"});
  const auto job = *msg::bench::JobId::parse("jb-1");
  cases.push_back({F{F::Bench{{msg::bench::BenchReq::Attach{job, 42}}}},
                   R"(Bench { req: Attach { job: JobId("jb-1"), from_seq: 42 } })"});
  cases.push_back({F{F::BenchReply{{msg::bench::BenchRep::Cancelled{job, msg::bench::JobState::Done}}}},
                   R"(BenchReply { rep: Cancelled { job: JobId("jb-1"), state: Done } })"});
  cases.push_back({F{F::BenchEvent{{job, 1, 2, {msg::bench_event::EventKind::Queued{1}}}}},
                   R"(BenchEvent { event: BenchEvent { job: JobId("jb-1"), seq: 1, at_ms: 2, kind: Queued { position: 1 } } })"});
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.frame), c.want);
    // Checked apart from the text, so that an expected string edited to contain a line break still
    // fails.
    EXPECT_EQ(shown(c.frame).find('\n'), std::string::npos);
  }
}

// Goes through fmt::format, so it also covers the formatter that lets a frame fill a {}
// placeholder.
TEST(PeerFrameDebug, FillsTheMessagesAboutAnUnexpectedFrame) {
  const PeerFrame f{F::Commit{"0123"}};
  EXPECT_EQ(fmt::format("a peer must introduce itself first, got {}", f),
            R"(a peer must introduce itself first, got Commit { epoch: "0123" })");
  EXPECT_EQ(fmt::format("expected a hello from {}, got {}", "10.0.0.2:34334", PeerFrame{F::PairStart{"ab"}}),
            R"(expected a hello from 10.0.0.2:34334, got PairStart { message: "ab" })");
}

}  // namespace
