#pragma once
// The agent's rank host over the `docker` client: an assignment becomes the rank's container
// command through the one translation, a prepare checks this machine and holds its single
// reservation for the asking node, and a commit starts what that prepare rendered.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/cluster/plan.hpp"
#include "agent/cluster/rank_host.hpp"
#include "agent/discovery/rendezvous.hpp"
#include "agent/identity/facts.hpp"
#include "agent/runtime/clock.hpp"
#include "core/chain.hpp"
#include "core/docker/collective.hpp"
#include "core/docker/command.hpp"
#include "core/docker/profile.hpp"
#include "core/docker/translate.hpp"
#include "core/host.hpp"
#include "core/io/process.hpp"
#include "core/registry.hpp"

namespace rankservice {

using namespace std::chrono_literals;

// How long a reservation holds this machine between prepare and commit.
inline constexpr std::chrono::seconds kReservation{600};

// How long each `docker` child may run before it is stopped with everything it started. Each
// stays below what a remote driver waits for the answer (5 s, 300 s, 60 s), so the driver
// hears this machine's own failure rather than its silence.
struct DockerLimits {
  std::chrono::milliseconds probe = 2500ms;
  std::chrono::milliseconds remove = 30s;
  std::chrono::milliseconds run = 240s;
  std::chrono::milliseconds inspect = 3s;
  std::chrono::milliseconds stop = 50s;
};

struct Reservation {
  fleet::NodeId owner;  // the node whose prepare made it; only it may commit or abort it
  std::string epoch;
  std::string recipe;
  docker::command::DockerCommand command;
  runtime::Clock::time_point expires;
};

struct RankServiceInputs {
  std::shared_ptr<const registry::RegistrySet> registries;
  // The host facts and the configuration layer handed to the translation.
  host::HostSnapshot snapshot;
  chain::Layer config;
  // This machine's reachable addresses, and why it cannot launch, if it cannot.
  identity::SharedFacts node = identity::no_facts();
  const docker::translate::ContainerPolicy* policy = &docker::translate::ROOTLESS_V1;
  std::shared_ptr<const docker::profile::DeviceProfile> profile;
  std::shared_ptr<const docker::collective::CollectiveEnv> collective;
  io::process::SharedProcessRunner processes;
  std::shared_ptr<rendezvous::Reachability> reach;
  // Interface name → RDMA device name.
  std::map<std::string, std::string> rdma;
  runtime::SharedClock clock = runtime::std_clock();
  DockerLimits limits;
};

// Whether a rank may touch `name`: "corvane-" then lower-case letters, digits, '-' and '.',
// ending in "-rank" and the rank number. A single-node launch's name is not one.
bool is_rank_container(std::string_view name);

class RankService final : public cluster::RankHost {
 public:
  explicit RankService(RankServiceInputs in);

  // The rank's container command, or why this machine cannot render it.
  base::Result<docker::command::DockerCommand> render_rank(const cluster::RankAssignment& assignment) const;

  base::Result<cluster::PreviewedRank> preview(const cluster::RankAssignment& assignment) const override;
  base::Result<std::string> recipe_hash(std::string_view recipe) const override;
  base::Result<std::optional<std::uint16_t>> recipe_port(std::string_view recipe) const override;
  cluster::PrepareReply prepare(const fleet::NodeId& asker, const std::string& epoch,
                                const cluster::RankAssignment& assignment) override;
  base::Result<std::string> commit(const fleet::NodeId& asker, const std::string& epoch) override;
  base::Result<bool> is_alive(const std::string& container) override;
  base::Status stop(const std::string& container) override;
  void abort(const fleet::NodeId& asker, const std::string& epoch) override;

 private:
  RankServiceInputs in_;
  mutable std::mutex mu_;  // the reservation lock; never held while `docker` runs
  std::optional<Reservation> reservation_;
};

}  // namespace rankservice
