#pragma once
// How the agent hosts this machine's rank of a multi-node launch. The cluster driver calls it
// for the rank this machine holds itself (asking as this node), the peer service for ranks
// that remote drivers place here (asking as the peer its TLS certificate proved).
//
// `prepare`, `commit`, `is_alive` and `stop` run `docker` and wait for it: callers on an
// I/O worker run them on the blocking pool with a time limit. `preview`, `recipe_hash`,
// `recipe_port` and `abort` start nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "protocol/cluster.hpp"
#include "protocol/fleet.hpp"

namespace cluster {

// A rank's command as one shell-quoted line, and the setting keys it could not carry.
struct PreviewedRank {
  std::string command;
  std::vector<std::string> unmapped;
  friend bool operator==(const PreviewedRank&, const PreviewedRank&) = default;
};

class RankHost {
 public:
  virtual ~RankHost() = default;

  virtual base::Result<PreviewedRank> preview(const RankAssignment& assignment) const = 0;
  // The recipe's fingerprint text.
  virtual base::Result<std::string> recipe_hash(std::string_view recipe) const = 0;
  // The recipe's default `port`, when it is an integer that fits a port.
  virtual base::Result<std::optional<std::uint16_t>> recipe_port(std::string_view recipe) const = 0;
  // Checks that this machine can take the rank and reserves it for `asker`; never an error.
  virtual PrepareReply prepare(const fleet::NodeId& asker, const std::string& epoch,
                               const RankAssignment& assignment) = 0;
  // Starts the container reserved by `asker` under `epoch`; its name.
  virtual base::Result<std::string> commit(const fleet::NodeId& asker, const std::string& epoch) = 0;
  virtual base::Result<bool> is_alive(const std::string& container) = 0;
  // Only rank containers of this program's cluster launches are ever stopped.
  virtual base::Status stop(const std::string& container) = 0;
  // Drops the reservation when `asker` holds it under `epoch`; never fails.
  virtual void abort(const fleet::NodeId& asker, const std::string& epoch) = 0;
};

using SharedRankHost = std::shared_ptr<RankHost>;

}  // namespace cluster
