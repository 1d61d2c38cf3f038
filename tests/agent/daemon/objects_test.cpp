// The shared objects start-up builds: every part that speaks of this node reads the one
// record of its facts, so none of them can be left telling the default (a node that may
// launch and names no accelerator) while the others tell the truth.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/daemon/objects.hpp"
#include "agent/peer/control.hpp"
#include "agent/runtime/blocking.hpp"
#include "protocol/cluster.hpp"
#include "support/fake_process.hpp"
#include "support/paths.hpp"

namespace {

using testsupport::ScriptedRunner;

TEST(SharedObjects, EveryHolderTellsTheOneRecordOfThisNode) {
  testsupport::TempDir dir;
  runtime::BlockingPool pool;
  auto runner = std::make_shared<ScriptedRunner>();
  runner->otherwise(ScriptedRunner::ok());
  agent::daemon::Hooks hooks;
  hooks.registries = [] { return base::Result<registry::RegistrySet>(registry::RegistrySet{}); };
  hooks.host_snapshot = [] {
    return base::Result<host::HostSnapshot>(
        host::HostSnapshot{"/home/u", "/home/u/.cache/huggingface", {}, std::pair(1000u, 1000u)});
  };
  hooks.runner = runner;

  const std::string reason = "this agent runs in --client mode";
  auto key = std::make_shared<const identity::Identity>(identity::Identity::generate());
  auto facts = std::make_shared<const identity::NodeFacts>(identity::NodeFacts{
      .id = key->node_id(),
      .name = fleet::DisplayName("spark-1"),
      .addresses = {{"eth1", "10.0.0.2", 24, fleet::LinkClass::Roce, 200000, true}},
      .accelerator = "NVIDIA GB10",
      .cannot_launch = reason,
  });
  const agent::daemon::RunOptions options;
  auto built = agent::daemon::build_objects(
      agent::daemon::ObjectInputs{
          .options = options, .node = facts, .blocking = pool, .state_dir = dir.path(), .identity = key},
      hooks);
  ASSERT_TRUE(built.ok()) << built.error().alternate();
  const agent::daemon::SharedObjects& objects = *built;
  EXPECT_EQ(objects.node, facts);
  EXPECT_EQ(objects.state->node, facts);  // what the browser greeting says

  // Launch control for the pages refuses with this node's reason and cautions for its accelerator.
  ASSERT_NE(objects.state->launch, nullptr);
  const control::LocalControl local = objects.state->launch->local();
  EXPECT_EQ(local.cannot_launch, reason);
  EXPECT_EQ(local.hardware, "NVIDIA GB10");

  // The introduction paired machines hear, and this node's own row in the listing.
  const peer::link::SelfIntro intro = peer::control::control_intro(*objects.fleet);
  EXPECT_EQ(intro.name, "spark-1");
  EXPECT_FALSE(intro.can_launch);
  EXPECT_EQ(intro.accelerator, "NVIDIA GB10");
  auto own = objects.fleet->row(facts->id);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->launchability, (fleet::node::Launchability{false, reason}));
  EXPECT_EQ(own->accelerator, "NVIDIA GB10");
  EXPECT_EQ(own->addresses, facts->addresses);

  // The rank host refuses a remote driver's prepare with the same reason, before any `docker`.
  const cluster::RankAssignment rank{fleet::NodeId::from_bytes({0xb0}), 1, 2, "10.0.0.1", 29500, "model-a", "", {}};
  EXPECT_EQ(objects.surface->rank_host->prepare(fleet::NodeId::from_bytes({0xb0}), "e1", rank),
            (cluster::PrepareReply{cluster::PrepareReply::Refused{"this node cannot run models: " + reason}}));
  EXPECT_TRUE(runner->calls().empty());
}

}  // namespace
