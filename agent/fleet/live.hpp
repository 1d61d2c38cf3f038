#pragma once
// This node's live facts as the fleet shows them: alerts raised about machines and the
// recipe this node's launch serves, under one lock.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/fleet/records.hpp"

namespace fleet {

class LiveFacts {
 public:
  using Alerts = std::map<NodeId, std::vector<node::NodeAlert>>;

  // Whether `now` differs from the recipe last stored; stores it when it does.
  bool set_running(const std::optional<std::string>& now);
  std::optional<std::string> running() const;
  Alerts alerts() const;

 private:
  mutable std::mutex mu_;
  Alerts alerts_;
  std::optional<std::string> running_;
};

}  // namespace fleet
