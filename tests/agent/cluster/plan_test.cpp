// Planning a multi-node launch: the order in which a selection is refused, the rendezvous
// address and the link warning, the rank order, and the epoch.

#include "agent/cluster/plan.hpp"

#include <unistd.h>
#include <sys/wait.h>

#include <set>

#include <gtest/gtest.h>

#include "support/no_entropy.hpp"

namespace {

using cluster::ClusterPlan;
using cluster::PlanError;
using cluster::RefusalReason;
using fleet::LinkClass;
using fleet::NodeAddress;
using fleet::node::NodeDescriptor;
using fleet::node::PairingState;

// Every byte has the same value, so ids sort by `b`: `id(0x0a)` comes before `id(0x0b)`. The tests
// of rank order rely on this.
fleet::NodeId id(std::uint8_t b) {
  fleet::NodeId::Bytes bytes{};
  bytes.fill(b);
  return fleet::NodeId::from_bytes(bytes);
}

// Without a speed the address leaves it unset, and then the class and the prefix are what a test
// varies.
NodeAddress addr(std::string a, std::uint8_t prefix, LinkClass c, std::optional<std::uint32_t> speed = std::nullopt) {
  return NodeAddress{"eth0", std::move(a), prefix, c, speed, false};
}

// The defaults describe a remote machine that is paired and able to launch. A test then changes
// the one property it is about.
NodeDescriptor node(std::uint8_t b, std::string name, std::vector<NodeAddress> addresses,
                    PairingState pairing = PairingState::Paired, bool local = false) {
  NodeDescriptor n{.id = id(b), .name = fleet::DisplayName(name)};
  n.is_local = local;
  n.pairing = pairing;
  n.addresses = std::move(addresses);
  n.launchability = {true, ""};
  return n;
}

// The pointers refer to the elements of `nodes`. The vector must outlive them and must not grow
// while they are in use.
std::vector<const NodeDescriptor*> refs(const std::vector<NodeDescriptor>& nodes) {
  std::vector<const NodeDescriptor*> out;
  for (const auto& n : nodes) out.push_back(&n);
  return out;
}

// `world` defaults to the number of nodes given, so the node count matches unless a test asks for
// another. The epoch is fixed to "e1" to keep plans comparable.
base::Result<ClusterPlan, PlanError> plan_of(const std::vector<NodeDescriptor>& nodes, const fleet::NodeId& head,
                                             std::optional<std::uint32_t> world = std::nullopt,
                                             const msg::Settings& settings = {}) {
  auto r = refs(nodes);
  return cluster::plan("org/model-a", "hash-1", world.value_or(static_cast<std::uint32_t>(nodes.size())), r, head,
                       settings, "e1");
}

// An unexpected success becomes the text "(planned)", which matches no expected error and shows up
// plainly in the failure output.
std::string failure(const base::Result<ClusterPlan, PlanError>& r) {
  return r.ok() ? std::string("(planned)") : cluster::to_string(r.error());
}

const std::vector<NodeAddress> kLan = {addr("10.0.0.9", 24, LinkClass::Ethernet)};

// The order matters because a selection can break several rules at once, and the user sees only
// the first text. A check moved to another place would change which one that is.
TEST(ClusterPlan, RefusalsComeInTheOrderOfTheChecksWithTheirTexts) {
  // Built apart from the table because `node` marks each machine as able to launch.
  NodeDescriptor cannot = node(2, "bravo", kLan);
  cannot.launchability = {false, "docker is not installed"};
  struct Case {
    std::string what;
    std::vector<NodeDescriptor> nodes;
    fleet::NodeId head;
    std::optional<std::uint32_t> world;
    std::string want;
  };
  // In the empty selection `world` becomes 0 and equals the 0 nodes given, so the count check
  // passes and the missing head is reported. The row with two faults has an unpaired bravo and the
  // absent head `id(9)`; the pairing text must win.
  const std::vector<Case> cases = {
      {"too few", {node(1, "alpha", kLan), node(2, "bravo", kLan)}, id(1), 3,
       "org/model-a needs exactly 3 nodes, 2 selected"},
      {"empty selection", {}, id(1), std::nullopt, "the head must be one of the selected nodes"},
      {"head twice", {node(1, "alpha", kLan), node(1, "alpha", kLan)}, id(1), std::nullopt,
       "a node cannot take two ranks in one launch"},
      {"vouched", {node(1, "alpha", kLan), node(2, "bravo", kLan, PairingState::Vouched)}, id(1), std::nullopt,
       "bravo is not paired; pair it before launching on it"},
      {"discovered", {node(1, "alpha", kLan), node(2, "bravo", kLan, PairingState::Discovered)}, id(1), std::nullopt,
       "bravo is not paired; pair it before launching on it"},
      {"unreachable", {node(1, "alpha", kLan), node(2, "bravo", kLan, PairingState::Unreachable)}, id(1),
       std::nullopt, "bravo is not paired; pair it before launching on it"},
      {"cannot launch", {node(1, "alpha", kLan), cannot}, id(1), std::nullopt,
       "bravo cannot run a model: docker is not installed"},
      // Admission of every machine comes before the head is looked for.
      {"admission before head", {node(1, "alpha", kLan), node(2, "bravo", kLan, PairingState::Pairing)}, id(9),
       std::nullopt, "bravo is not paired; pair it before launching on it"},
      {"head missing", {node(1, "alpha", kLan), node(2, "bravo", kLan)}, id(9), std::nullopt,
       "the head must be one of the selected nodes"},
      {"no link",
       {node(1, "alpha", {addr("10.0.0.1", 24, LinkClass::Wireless), addr("127.0.0.1", 8, LinkClass::Loopback)})},
       id(1), std::nullopt, "alpha has no usable network link for a cluster"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(plan_of(c.nodes, c.head, c.world)), c.want) << c.what;
}

// The local machine is only in state Discovered, which is refused for a remote one. Being local is
// what lets it through.
TEST(ClusterPlan, TheLocalMachineNeedsNoPairing) {
  auto p = plan_of({node(1, "alpha", kLan, PairingState::Discovered, true)}, id(1));
  ASSERT_TRUE(p.ok()) << failure(p);
  EXPECT_EQ(p->ranks.size(), 1u);
}

// A candidate is a usable head address whose subnet holds a usable address of each other machine.
// The best candidate wins, and without one the head's preferred address is taken.
TEST(ClusterPlan, TheRendezvousAddressIsTheHeadsBestAddressOnEveryOtherMachinesSubnet) {
  const NodeAddress ib = addr("10.1.0.1", 16, LinkClass::InfiniBand, 100000);
  const NodeAddress eth = addr("10.0.0.1", 24, LinkClass::Ethernet, 10000);
  const NodeAddress eth_other = addr("10.0.0.2", 24, LinkClass::Ethernet);
  struct Case {
    std::string what;
    std::vector<NodeAddress> head;
    std::vector<std::vector<NodeAddress>> others;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"alone: best usable with a prefix", {eth, addr("10.9.0.1", 0, LinkClass::InfiniBand)}, {}, "10.0.0.1"},
      {"alone: no prefix anywhere, the preferred address", {addr("10.9.0.1", 0, LinkClass::InfiniBand)}, {},
       "10.9.0.1"},
      {"the shared subnet beats the faster link", {ib, eth}, {{eth_other}}, "10.0.0.1"},
      {"no shared subnet: the preferred address", {ib, eth}, {{addr("172.16.0.2", 24, LinkClass::Ethernet)}},
       "10.1.0.1"},
      {"every other machine must share it", {ib, eth}, {{eth_other}, {addr("172.16.0.2", 24, LinkClass::Ethernet)}},
       "10.1.0.1"},
      {"an unusable class on the other side does not count", {eth, ib},
       {{addr("10.0.0.2", 24, LinkClass::Wireless)}}, "10.1.0.1"},
      {"a prefix above 32 is no candidate", {addr("10.0.0.5", 40, LinkClass::InfiniBand), eth}, {{eth_other}},
       "10.0.0.1"},
      {"IPv6 never matches a subnet", {addr("fe80::1", 64, LinkClass::InfiniBand), eth},
       {{eth_other, addr("fe80::2", 64, LinkClass::InfiniBand)}}, "10.0.0.1"},
      {"of equal candidates the later one",
       {addr("10.0.0.1", 24, LinkClass::Ethernet), addr("10.0.0.3", 24, LinkClass::Ethernet)},
       {{eth_other}}, "10.0.0.3"},
  };
  for (const Case& c : cases) {
    std::vector<NodeDescriptor> nodes{node(1, "alpha", c.head)};
    std::uint8_t next = 2;
    // The other machines get ids 2, 3 and so on. They share one name, which the plan accepts,
    // because it tells nodes apart by id.
    for (const auto& a : c.others) nodes.push_back(node(next++, "other", a));
    auto p = plan_of(nodes, id(1));
    ASSERT_TRUE(p.ok()) << c.what << ": " << failure(p);
    // The address must be the same for every rank, or the ranks would not meet at one place.
    for (const auto& r : p->ranks) EXPECT_EQ(r.master_addr, c.want) << c.what;
  }
}

TEST(ClusterPlan, TheHeadIsRankZeroAndTheOthersFollowByNodeId) {
  // Listed as B, A, C with head C and A < B: C = 0, A = 1, B = 2.
  std::vector<NodeDescriptor> nodes{node(0x0b, "bravo", kLan), node(0x0a, "alpha", kLan), node(0x0c, "charlie", kLan)};
  // Handed in so that the loop below can check that each rank receives the settings unchanged.
  msg::Settings settings{{"max_model_len", {std::int64_t{4096}}}};
  auto p = plan_of(nodes, id(0x0c), std::nullopt, settings);
  ASSERT_TRUE(p.ok()) << failure(p);
  ASSERT_EQ(p->ranks.size(), 3u);
  EXPECT_EQ(p->ranks[0].node, id(0x0c));
  EXPECT_EQ(p->ranks[1].node, id(0x0a));
  EXPECT_EQ(p->ranks[2].node, id(0x0b));
  // Node and rank differ between the entries; the fields compared below, apart from `rank`, must
  // be equal in all three, because the ranks have to agree on them to form one cluster.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = p->ranks[i];
    EXPECT_EQ(r.rank, i);
    EXPECT_EQ(r.world_size, 3);
    EXPECT_EQ(r.master_port, 29500);
    EXPECT_EQ(r.master_addr, "10.0.0.9");
    EXPECT_EQ(r.recipe, "org/model-a");
    EXPECT_EQ(r.recipe_hash, "hash-1");
    EXPECT_EQ(r.settings, settings);
  }
  // The plan carries the epoch it was given and does not make one of its own.
  EXPECT_EQ(p->epoch, "e1");
  EXPECT_EQ(p->recipe, "org/model-a");
}

// Each machine counts with its preferred address, and the slowest class among them decides. One
// slow machine is enough to bring the warning for the whole cluster.
TEST(ClusterPlan, TheLinkWarningJudgesTheSlowestPreferredAddress) {
  const std::string ethernet_warning =
      "this cluster would run over Ethernet, not RDMA. EP=2 decode is all-reduce bound, so expect several times lower "
      "throughput than the published numbers.";
  struct Case {
    std::string what;
    std::vector<LinkClass> classes;  // one machine each, the first the head
    LinkClass slowest;
    std::optional<std::string> warning;
  };
  // InfiniBand beside Ethernet gives Ethernet, hence the warning. RoCE ranks below InfiniBand but
  // is still RDMA, so there is none. Unverified ranks below Ethernet and becomes the slowest link,
  // which also silences the Ethernet warning. A single machine on Ethernet is warned as well.
  const std::vector<Case> cases = {
      {"all Ethernet", {LinkClass::Ethernet, LinkClass::Ethernet}, LinkClass::Ethernet, ethernet_warning},
      {"Ethernet beside RDMA", {LinkClass::InfiniBand, LinkClass::Ethernet}, LinkClass::Ethernet, ethernet_warning},
      {"all RDMA", {LinkClass::Roce, LinkClass::InfiniBand}, LinkClass::Roce, std::nullopt},
      {"unverified ranks below Ethernet", {LinkClass::Ethernet, LinkClass::Unverified}, LinkClass::Unverified,
       std::nullopt},
      {"one machine alone", {LinkClass::Ethernet}, LinkClass::Ethernet, ethernet_warning},
  };
  for (const Case& c : cases) {
    std::vector<NodeDescriptor> nodes;
    std::uint8_t b = 1;
    for (LinkClass k : c.classes) {
      nodes.push_back(node(b, "n", {addr("10.0.0." + std::to_string(b), 24, k)}));
      ++b;
    }
    auto p = plan_of(nodes, id(1));
    ASSERT_TRUE(p.ok()) << c.what << ": " << failure(p);
    EXPECT_EQ(p->slowest_link, c.slowest) << c.what;
    EXPECT_EQ(p->link_warning, c.warning) << c.what;
  }
}

// The texts are compared in full because a remote node sends them as plain strings, and the
// driver's side shows them as they arrive.
TEST(ClusterRefusal, EachReasonHasItsText) {
  using R = RefusalReason;
  // An empty hash from the head is written as "(none sent)", so the sentence does not end in a
  // gap. The seconds of a reservation go into the text as they are: 589 becomes "589s".
  const std::vector<std::pair<R, std::string>> cases = {
      {R{R::RecipeMismatch{"org/model-a", "", "abc"}},
       "recipe org/model-a differs between nodes: head has (none sent), this node has abc. Update both to the same "
       "corvanectl before launching."},
      {R{R::RecipeMismatch{"org/model-a", "def", "abc"}},
       "recipe org/model-a differs between nodes: head has def, this node has abc. Update both to the same corvanectl "
       "before launching."},
      {R{R::Reserved{"org/model-b", 589}},
       "this node is already reserved for a launch of org/model-b; abort that launch, or wait 589s for the "
       "reservation to lapse, before starting another"},
      {R{R::Unreachable{"cannot reach 10.0.0.1"}}, "cannot reach 10.0.0.1"},
      {R{R::RuntimeDown{}}, "the container runtime is not answering on this node"},
      {R{R::CannotLaunch{"no accelerator"}}, "this node cannot run models: no accelerator"},
  };
  for (const auto& [reason, text] : cases) {
    EXPECT_EQ(cluster::to_string(reason), text);
    // `refused` must wrap the very text that `to_string` gives, so that a reason reads the same by
    // either way.
    EXPECT_EQ(cluster::refused(reason), (cluster::PrepareReply{cluster::PrepareReply::Refused{text}}));
  }
}

// Sixteen random bytes written in hex give 32 digits. Four draws that all differ are a check
// against a constant or repeated value, not a measure of randomness.
TEST(ClusterEpoch, IsThirtyTwoLowerCaseHexDigitsAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto e = cluster::new_epoch();
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(e->size(), 32u);
    EXPECT_EQ(e->find_first_not_of("0123456789abcdef"), std::string::npos) << *e;
    seen.insert(*e);
  }
  // A set drops duplicates, so a size of 4 means that no epoch came twice.
  EXPECT_EQ(seen.size(), 4u);
}

// An epoch that could be predicted or repeated would defeat its purpose of telling launches apart,
// so the lack of entropy must be an error and not lead to a weaker source.
TEST(ClusterEpoch, WithoutEntropyThereIsNoEpoch) {
  if (testsupport::kAuditArch == 0) GTEST_SKIP() << "no seccomp filter for this architecture";
  // The filter is installed in a child process because a seccomp filter cannot be taken off again.
  // In the test process it would also deny entropy to the tests that follow.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 2 means the filter could not be installed, 1 that the epoch gave a wrong result, 0
    // that it failed as expected. The parent's last check prints the code.
    if (!testsupport::deny_getrandom()) _exit(2);
    auto e = cluster::new_epoch();
    // `_exit` ends the child without running exit handlers or flushing buffers copied from the
    // parent, so the child leaves no test output of its own.
    _exit(!e.ok() && e.error().alternate() == "the OS must supply entropy" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this comes before `WEXITSTATUS` is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
