#pragma once
// The plan of one multi-node launch: which machine holds which rank, where the ranks meet,
// and what each machine is told. Also the epoch that names one launch attempt, and the two
// vocabularies of failure of a cluster: why it cannot be planned, and why a machine refuses
// to prepare its rank. Everything here is pure, apart from the epoch's read of entropy.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "protocol/cluster.hpp"
#include "protocol/fleet/node.hpp"

namespace cluster {

// Where every rank of every launch meets on the head.
inline constexpr std::uint16_t kMasterPort = 29500;

// The epoch given to plans made only to be shown.
inline constexpr std::string_view kPreviewEpoch = "preview";

struct ClusterPlan {
  std::string epoch;
  std::string recipe;
  std::vector<RankAssignment> ranks;  // index = rank; rank 0 is the head
  std::optional<std::string> link_warning;
  fleet::LinkClass slowest_link = fleet::LinkClass::Unverified;
};

struct PlanError {
  struct NodeCount {
    std::string recipe;
    std::uint32_t needed = 0;
    std::size_t selected = 0;
    friend bool operator==(const NodeCount&, const NodeCount&) = default;
  };
  struct CannotLaunch {
    std::string node;
    std::string reason;
    friend bool operator==(const CannotLaunch&, const CannotLaunch&) = default;
  };
  struct NotPaired {
    std::string node;
    friend bool operator==(const NotPaired&, const NotPaired&) = default;
  };
  struct NoLink {
    std::string head;
    friend bool operator==(const NoLink&, const NoLink&) = default;
  };
  struct HeadNotSelected {
    friend bool operator==(const HeadNotSelected&, const HeadNotSelected&) = default;
  };
  struct DuplicateNode {
    friend bool operator==(const DuplicateNode&, const DuplicateNode&) = default;
  };
  std::variant<NodeCount, CannotLaunch, NotPaired, NoLink, HeadNotSelected, DuplicateNode> v;
  friend bool operator==(const PlanError&, const PlanError&) = default;
};
std::string to_string(const PlanError& e);
base::Error to_error(const PlanError& e);

// Why a machine refuses to prepare its rank; its display text travels in `PrepareReply`.
struct RefusalReason {
  struct RecipeMismatch {
    std::string recipe;
    std::string head_hash;  // empty when the assignment carried none
    std::string own_hash;
    friend bool operator==(const RecipeMismatch&, const RecipeMismatch&) = default;
  };
  struct Reserved {
    std::string recipe;
    std::uint64_t seconds_left = 0;
    friend bool operator==(const Reserved&, const Reserved&) = default;
  };
  struct Unreachable {
    std::string explanation;
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
  };
  struct RuntimeDown {
    friend bool operator==(const RuntimeDown&, const RuntimeDown&) = default;
  };
  struct CannotLaunch {
    std::string reason;
    friend bool operator==(const CannotLaunch&, const CannotLaunch&) = default;
  };
  std::variant<RecipeMismatch, Reserved, Unreachable, RuntimeDown, CannotLaunch> v;
  friend bool operator==(const RefusalReason&, const RefusalReason&) = default;
};
std::string to_string(const RefusalReason& r);
// The reply a machine sends for a refusal.
PrepareReply refused(const RefusalReason& r);

// The plan for `nodes` (in the order the user listed them) with `head` as rank 0, or the
// first reason it cannot be made. `epoch` is moved into the plan.
base::Result<ClusterPlan, PlanError> plan(std::string_view recipe, std::string_view recipe_hash,
                                          std::uint32_t world_size,
                                          std::span<const fleet::node::NodeDescriptor* const> nodes,
                                          const fleet::NodeId& head, const msg::Settings& settings,
                                          std::string epoch);

// The text shown when the entropy source cannot be read.
inline constexpr std::string_view kNoEntropy = "the OS must supply entropy";

// 32 lower-case hexadecimal digits from 16 bytes of the OS entropy source; no weaker source
// is ever tried.
base::Result<std::string> new_epoch();

}  // namespace cluster
