// The bench service of a real `agent run`, asked over the peer channel by a machine it has
// pinned with the bench grant: with a `bench.yaml` it describes itself as taking jobs and
// answers for its queue; without one it says why it takes none.

#include "../peer/peer_fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>

#include "protocol/fleet/pin.hpp"
#include "support/agent_key.hpp"
#include "support/agent_process.hpp"

namespace {

using namespace peerfixture;
using msg::bench::BenchRep;
using msg::bench::BenchReq;
using testsupport::AgentProcess;
using testsupport::TempDir;

// One agent process with its files, and the peer that questions it. Members are destroyed in
// reverse order, so process goes before the directory it runs in, and dir must stay ahead of id,
// whose key is planted there.
struct BenchNode {
  TempDir dir;
  std::uint16_t port = testsupport::free_port();
  std::uint16_t peer_port = testsupport::free_port();
  identity::Identity id = testsupport::planted_key(dir / "config");
  peertest::Node asker;  // the machine that asks, with its own pins
  std::unique_ptr<AgentProcess> process;

  explicit BenchNode(bool configured) {
    const fleet::pin::Pin asker_pin{asker.id.node_id(),
                                    asker.id.public_key_hex(),
                                    fleet::DisplayName("asker"),
                                    1700000000,
                                    std::nullopt,
                                    false,
                                    true};
    const auto pins = dir / "config" / "peers.json";
    // The pin is on disk before the process starts, so the agent knows the asker from its first
    // read of the file.
    testsupport::write_file(pins, fleet::pin::file_text(std::vector<fleet::pin::Pin>{asker_pin}));
    // This replaces the mode rather than adding to it, leaving 0600.
    std::filesystem::permissions(pins, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The other half of the pairing: ask dials with the asker's own pins, so that side must know
    // the node too.
    peertest::pin(asker, id.node_id(), id.public_key_hex(), "node");
    std::filesystem::create_directories(dir / "repo/.git");
    std::filesystem::create_directories(dir / "engine-home");
    testsupport::write_file(dir / "bin/nvidia-smi", "#!/bin/sh\nexit 9\n", true);
    // The repo and home directories are made in both cases, so the presence of bench.yaml is the
    // one difference between a configured node and an unconfigured one.
    if (configured)
      testsupport::write_file(dir / "config/bench.yaml",
                              "corvane_repo: " + (dir / "repo").string() +
                                  "\ncorvane_home: " + (dir / "engine-home").string() +
                                  "\nhardware: gb10\ncache_dir: " + (dir / "cache").string() + "\n");
    // Started last, since the key, pins, tools and configuration all have to be in place for it to
    // read.
    process = std::make_unique<AgentProcess>(
        std::vector<std::string>{"agent", "run", "--no-browser", "--no-discovery", "--client", "--port",
                                 std::to_string(port), "--peer-port", std::to_string(peer_port)},
        testsupport::agent_env(dir.path(), (dir / "bin").string() + ":/bin:/usr/bin"), dir.path());
  }
  // Waits for the exit before the members go, so the agent is not left running while its directory
  // is removed.
  ~BenchNode() {
    process->signal(SIGTERM);
    process->wait_exit();
  }
};

// The node's replies to `requests`, in order, on one connection.
std::vector<BenchRep> ask(BenchNode& node, std::vector<BenchReq> requests) {
  std::vector<BenchRep> out;
  runtime::Runtime rt(2);
  auto link = rt.block_on(peer::link::dial(node.asker.pins,
                                           tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), node.peer_port),
                                           node.asker.id, node.id.node_id(), *runtime::std_clock()));
  // An ASSERT needs a function returning void, so failures here are recorded with EXPECT and
  // followed by a return of the replies so far. The callers' size checks then stop the test.
  EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error().alternate());
  if (!link.ok()) return out;
  // The introduction comes before the first request on the new connection.
  auto intro = rt.block_on(
      peer::link::introduce(**link, tcp::endpoint(), peerfixture::intro("asker"), {}, *runtime::std_clock()));
  EXPECT_TRUE(intro.ok()) << (intro.ok() ? "" : intro.error().alternate());
  for (auto& req : requests) {
    EXPECT_TRUE(rt.block_on(peer::wire::write_frame(**link, PeerFrame{PeerFrame::Bench{std::move(req)}})).ok());
    // Other frames may arrive ahead of the reply, so up to four are read and those that are not a
    // BenchReply are dropped. If none of the four is one, nothing is added for this request, and
    // two requests can then give a single reply.
    for (int i = 0; i < 4; ++i) {
      auto got = rt.block_on(peer::wire::read_frame(**link));
      EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().alternate());
      if (!got.ok()) return out;
      if (auto* rep = std::get_if<PeerFrame::BenchReply>(&got->v)) {
        out.push_back(std::move(rep->rep));
        break;
      }
    }
  }
  // The connection goes before its runtime does.
  link->reset();
  rt.shutdown();
  return out;
}

TEST(BenchPeerE2E, AConfiguredAgentServesItsBenchHostToAGrantedPeer) {
  BenchNode node(true);
  ASSERT_TRUE(node.process->wait_for_err("peer channel on 0.0.0.0:")) << node.process->err();
  // The output is looked at once, without waiting, so this relies on the bench line being written
  // before the peer channel line awaited above.
  ASSERT_NE(node.process->err().find("bench: enabled"), std::string::npos) << node.process->err();
  auto reps = ask(node, {BenchReq{BenchReq::NodeInfo{}}, BenchReq{BenchReq::Status{}}});
  // Guards the indexing below, as ask returns fewer replies when the connection or a read fails.
  ASSERT_EQ(reps.size(), 2u);
  auto* info = std::get_if<BenchRep::NodeInfo>(&reps[0].v);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->info->node, node.id.node_id());
  EXPECT_TRUE(info->info->bench_enabled);
  EXPECT_EQ(info->info->hardware_class, "gb10");
  EXPECT_EQ(info->info->gpu, std::nullopt);  // the GPU tool fails here
  // A default Status stands for an idle host, so this compares the whole reply and would fail if a
  // job were queued or running.
  EXPECT_EQ(reps[1], (BenchRep{BenchRep::Status{}}));
}

TEST(BenchPeerE2E, AnAgentWithoutBenchYamlSaysWhyItTakesNoJobs) {
  BenchNode node(false);
  ASSERT_TRUE(node.process->wait_for_err("peer channel on 0.0.0.0:")) << node.process->err();
  auto reps = ask(node, {BenchReq{BenchReq::NodeInfo{}}});
  ASSERT_EQ(reps.size(), 1u);
  auto* info = std::get_if<BenchRep::NodeInfo>(&reps[0].v);
  ASSERT_NE(info, nullptr);
  EXPECT_FALSE(info->info->bench_enabled);
  // Has to stop the test when the reason is absent, because the lines below dereference it.
  ASSERT_TRUE(info->info->disabled_reason.has_value());
  EXPECT_NE(info->info->disabled_reason->find("bench.yaml"), std::string::npos) << *info->info->disabled_reason;
  // The reason sent to the peer must also be the one the agent printed, word for word, so the
  // expected line is built from the reply.
  EXPECT_NE(node.process->err().find("bench: disabled \u2014 " + *info->info->disabled_reason + "\n"),
            std::string::npos)
      << node.process->err();
}

}  // namespace
