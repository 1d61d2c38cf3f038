#include "agent/cluster/rankservice.hpp"

namespace rankservice {

namespace {
base::Error not_yet() { return base::Error("multi-node launches are not available on this node in this build yet"); }
}  // namespace

bool is_rank_container(std::string_view) { return false; }

RankService::RankService(RankServiceInputs in) : in_(std::move(in)) {}

base::Result<docker::command::DockerCommand> RankService::render_rank(const cluster::RankAssignment&) const {
  return base::fail(not_yet());
}
base::Result<cluster::PreviewedRank> RankService::preview(const cluster::RankAssignment&) const {
  return base::fail(not_yet());
}
base::Result<std::string> RankService::recipe_hash(std::string_view) const { return base::fail(not_yet()); }
base::Result<std::optional<std::uint16_t>> RankService::recipe_port(std::string_view) const {
  return base::fail(not_yet());
}
cluster::PrepareReply RankService::prepare(const fleet::NodeId&, const std::string&, const cluster::RankAssignment&) {
  return cluster::PrepareReply{cluster::PrepareReply::Refused{not_yet().message()}};
}
base::Result<std::string> RankService::commit(const fleet::NodeId&, const std::string&) { return base::fail(not_yet()); }
base::Result<bool> RankService::is_alive(const std::string&) { return base::fail(not_yet()); }
base::Status RankService::stop(const std::string&) { return base::fail(not_yet()); }
void RankService::abort(const fleet::NodeId&, const std::string&) {}

}  // namespace rankservice
