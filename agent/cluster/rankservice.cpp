/*
 * Renders rank assignments against this machine's own recipes and settings, and drives the docker
 * client to start, check and remove the resulting containers. The launch has two steps: prepare
 * stores a finished command in the single reservation, and commit moves that command out and runs
 * it, so nothing is rendered again in between. Prepare, commit and abort share the reservation
 * under one mutex, which is released before a docker process starts. Liveness and stop work from a
 * container name and check its form before they call docker. Preview and the recipe queries touch
 * neither the reservation nor docker.
 */
#include "agent/cluster/rankservice.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agent/fleet/vitals.hpp"
#include "base/text.hpp"
#include "core/docker/identity.hpp"
#include "core/settings.hpp"

namespace rankservice {

namespace {

using cluster::PrepareReply;
using cluster::RefusalReason;
using io::process::ProcessOutput;

// Both ways to fail carry the same context naming the recipe, so the asking side sees which text
// was turned down.
base::Result<recipe::Recipe> resolve(const registry::RegistrySet& registries, std::string_view text) {
  const auto ref = registry::RecipeRef::parse(text);
  // An assignment comes from another machine: its text must not make this one read a file.
  if (ref.kind == registry::RecipeRef::Kind::File)
    return base::fail(base::Error("a rank's recipe must be a registry recipe, not a file path")
                          .context(fmt::format("this node does not ship recipe {}", text)));
  auto found = registries.resolve(ref);
  if (!found.ok())
    return base::fail(
        registry::to_error(found.error()).context(fmt::format("this node does not ship recipe {}", text)));
  return std::move(found).value();
}

// The expiry instant itself counts as lapsed: a reservation stored at t with 600 s is held at
// t+599 and free at t+600.
bool lapsed(const Reservation& r, runtime::Clock::time_point now) { return now >= r.expires; }

// Call this only for a reservation that has not lapsed, since a negative count would wrap to a
// huge unsigned number. The cast drops fractions, so 599.4 s reads as 599 and the last partial
// second as 0.
std::uint64_t seconds_left(const Reservation& r, runtime::Clock::time_point now) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(r.expires - now).count());
}

// The refusal a prepare meets when another launch, or another node, holds this machine.
std::optional<RefusalReason> held_elsewhere(std::optional<Reservation>& held, const fleet::NodeId& asker,
                                            const std::string& epoch, runtime::Clock::time_point now) {
  // Owner and epoch must both match for a prepare to pass over a standing reservation. The same
  // node asking under a different epoch is treated like any other competitor. Call with the
  // reservation lock held, because the next step may clear the reservation.
  if (!held || (held->epoch == epoch && held->owner == asker)) return std::nullopt;
  // No timer clears an old reservation; it goes when a competing prepare meets it here.
  if (lapsed(*held, now)) {
    held.reset();
    return std::nullopt;
  }
  return RefusalReason{RefusalReason::Reserved{held->recipe, seconds_left(*held, now)}};
}

std::string refusing_to_stop(const std::string& name) {
  return fmt::format(
      "refusing to stop `{}`: a rank may only stop a container this fleet launched, and that name is not one", name);
}

// The docker client's exit code does not tell a missing container from other failures, so the
// message text decides.
bool says_no_such_container(const ProcessOutput& out) {
  return out.stderr.find("No such container") != std::string::npos;
}

}  // namespace

bool is_rank_container(std::string_view name) {
  const std::string_view prefix = docker::identity::kNamePrefix;
  // The prefix alone is not a name, and the characters after it are limited so that upper case,
  // underscores, slashes and spaces all fail.
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  std::string_view rest = name.substr(prefix.size());
  for (char c : rest) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!fits) return false;
  }
  // The last "-rank" is the one that counts, because a recipe name may contain the same text: in
  // "a-rank1-rank2" it is found at 7, leaving "2" as the number. A match at 0 means there is no
  // recipe part before it.
  const std::size_t at = rest.rfind("-rank");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view number = rest.substr(at + 5);
  // The empty test is needed because all_of is true for an empty range, which would let a name
  // ending in a bare "-rank" through.
  return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Null parts get defaults here because later methods dereference them without a check. The
// registries and the process runner have no fallback, so the caller must supply both.
RankService::RankService(RankServiceInputs in) : in_(std::move(in)) {
  if (!in_.profile) in_.profile = std::make_shared<const docker::profile::NvidiaDevices>();
  if (!in_.collective) in_.collective = std::make_shared<const docker::collective::NcclRoce>();
  if (!in_.reach) in_.reach = std::make_shared<rendezvous::TcpProbe>();
  if (!in_.clock) in_.clock = runtime::std_clock();
  if (!in_.node) in_.node = identity::no_facts();
}

// Checks run from cheap identity to full translation, and the first failure returns. Nothing is
// stored, so preview and prepare can both call this and get the same command or the same error.
base::Result<docker::command::DockerCommand> RankService::render_rank(const cluster::RankAssignment& a) const {
  recipe::Recipe recipe = BASE_TRY(resolve(*in_.registries, a.recipe));
  const std::string own = recipe.content_hash();
  // Two machines can hold different content under one recipe name. Comparing hashes keeps this
  // rank from running something other than what was planned.
  if (own != a.recipe_hash)
    return base::fail(base::Error(
        cluster::to_string(RefusalReason{RefusalReason::RecipeMismatch{a.recipe, a.recipe_hash, own}})));

  // Settings are validated again on this machine, and every error is gathered into one message
  // joined by "; " instead of stopping at the first.
  auto valid = settings::validate(a.settings);
  if (!valid.ok()) {
    std::vector<std::string> texts;
    for (const auto& e : valid.error()) texts.push_back(settings::to_string(e));
    return base::fail(base::Error(fmt::format("this node will not accept those settings: {}", fmt::join(texts, "; "))));
  }
  const std::string rendering = fmt::format("rendering rank {} of {}", a.rank, a.recipe);
  // Ranks count from 0, so a world of 2 accepts 0 and 1 and refuses 2; a world of 0 refuses every
  // rank.
  if (a.rank >= a.world_size)
    return base::fail(base::Error(fmt::format("rank {} is outside a world of {} ranks", a.rank, a.world_size))
                          .context(rendering));

  chain::Layer overrides;
  for (const auto& [key, value] : *valid) overrides.emplace(key, settings::to_scalar(value));
  const docker::translate::Placement placement{a.master_addr, a.rank, a.world_size, a.master_port};
  const docker::translate::TranslateContext ctx{*in_.policy, *in_.profile, *in_.collective};
  auto translated = docker::translate::translate(recipe, overrides, in_.config, in_.snapshot, placement, ctx);
  if (!translated.ok()) return base::fail(docker::translate::to_error(translated.error()).context(rendering));
  docker::command::DockerCommand cmd = std::move(translated).value();

  // Binds the collective traffic to the first interface that shares a network with the master
  // address. Its variables replace those of the same name from the translation; with no matching
  // interface the translated environment stays as it was.
  for (const fleet::NodeAddress& mine : in_.node->addresses) {
    // A prefix length of 0 covers every address and so would prove nothing about a shared network.
    if (mine.prefix_len == 0 || mine.iface.empty()) continue;
    if (!rendezvous::shares_network(mine.addr, mine.prefix_len, a.master_addr)) continue;
    // Stays empty when the interface has no RDMA device listed. Otherwise it views a string owned
    // by the inputs, which outlives this call.
    std::optional<std::string_view> adapter;
    if (auto it = in_.rdma.find(mine.iface); it != in_.rdma.end()) adapter = it->second;
    for (auto& [k, v] : in_.collective->bind_interface(mine.iface, adapter)) cmd.env.insert_or_assign(k, v);
    // Stopping here keeps a second matching interface from overwriting the first one's variables.
    break;
  }
  return cmd;
}

// Only rendering is tested, not docker, reachability or the reservation, so a good preview does
// not promise that prepare will accept. Unmapped settings are reported by key, without their
// values.
base::Result<cluster::PreviewedRank> RankService::preview(const cluster::RankAssignment& assignment) const {
  auto cmd = BASE_TRY(render_rank(assignment));
  cluster::PreviewedRank out{cmd.display(), {}};
  for (const auto& [key, value] : cmd.unmapped) out.unmapped.push_back(key);
  return out;
}

base::Result<std::string> RankService::recipe_hash(std::string_view recipe) const {
  auto found = BASE_TRY(resolve(*in_.registries, recipe));
  return found.content_hash();
}

// An error means the recipe could not be resolved. A missing, non-integer or out-of-range port is
// a success with an empty value: 8000 comes back as is, 70000 comes back empty.
base::Result<std::optional<std::uint16_t>> RankService::recipe_port(std::string_view recipe) const {
  auto found = BASE_TRY(resolve(*in_.registries, recipe));
  auto it = found.defaults.find("port");
  if (it == found.defaults.end()) return std::optional<std::uint16_t>();
  const std::int64_t* n = it->second.as_int();
  if (!n || *n < 0 || *n > 65535) return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*n));
}

PrepareReply RankService::prepare(const fleet::NodeId& asker, const std::string& epoch,
                                  const cluster::RankAssignment& assignment) {
  // A standing reason not to launch ends the call before any lock, process or network probe.
  if (const auto& why = in_.node->cannot_launch)
    return cluster::refused(RefusalReason{RefusalReason::CannotLaunch{*why}});
  {
    std::lock_guard lock(mu_);
    if (auto busy = held_elsewhere(reservation_, asker, epoch, in_.clock->now())) return cluster::refused(*busy);
  }

  // A probe that cannot run, exceeds its limit or exits nonzero gives the same refusal.
  auto probe = in_.processes->run_within(fleet::vitals::docker_probe_argv(), in_.limits.probe);
  if (!probe.ok() || probe->code != 0) return cluster::refused(RefusalReason{RefusalReason::RuntimeDown{}});

  // The master's port is contacted only when its address lies outside this machine's subnets; a
  // local one passes without a connection.
  if (!rendezvous::on_local_subnet(assignment.master_addr, in_.node->addresses) &&
      !in_.reach->answers(assignment.master_addr, assignment.master_port))
    return cluster::refused(
        RefusalReason{RefusalReason::Unreachable{rendezvous::explain(assignment.master_addr, in_.node->addresses)}});

  // Rendering comes before reserving, so an assignment that cannot be rendered never blocks the
  // machine for others.
  auto rendered = render_rank(assignment);
  if (!rendered.ok()) return PrepareReply{PrepareReply::Refused{rendered.error().alternate()}};

  // Checked again where the reservation is stored: another prepare may have reserved this
  // machine while this one probed and rendered, and only one of them may answer `prepared`.
  std::lock_guard lock(mu_);
  // The clock is read again so that the full 600 s start when the reservation is stored, not
  // before the probes. A repeat by the same owner and epoch replaces the entry: stored at 0 and
  // repeated at 500, it expires at 1100.
  const auto now = in_.clock->now();
  if (auto busy = held_elsewhere(reservation_, asker, epoch, now)) return cluster::refused(*busy);
  reservation_ = Reservation{asker, epoch, assignment.recipe, std::move(rendered).value(), now + kReservation};
  return PrepareReply{PrepareReply::Prepared{}};
}

base::Result<std::string> RankService::commit(const fleet::NodeId& asker, const std::string& epoch) {
  // Holds the reservation outside the lock, so the docker calls below do not block other callers.
  std::optional<Reservation> taken;
  {
    std::lock_guard lock(mu_);
    if (!reservation_)
      return base::fail(base::Error(fmt::format("this node has no reservation for {}; prepare first", epoch)));
    // Another node's reservation is not this asker's to see, start or spend.
    if (reservation_->owner != asker)
      return base::fail(base::Error(
          "this node is reserved by another node; only the node that prepared it can commit or abort it"));
    // The owner was checked first, so this message reveals the held epoch only to the node that
    // made the reservation.
    if (reservation_->epoch != epoch)
      return base::fail(
          base::Error(fmt::format("this node is holding a reservation for {}, not {}", reservation_->epoch, epoch)));
    // The reservation is spent before docker runs. A second commit finds nothing, and a failed
    // start needs a new prepare.
    taken = std::move(reservation_);
    // A moved-from optional still counts as filled, so without this reset the next commit would
    // take an emptied command.
    reservation_.reset();
  }
  // A leftover container of the same name would make the run fail; whether there was one does not matter.
  (void)in_.processes->run_within({"docker", "rm", "-f", taken->command.name}, in_.limits.remove);
  auto out = in_.processes->run_within(taken->command.to_argv(), in_.limits.run);
  // This error means the client itself did not complete; a client that ran but exited nonzero is
  // reported below with its trimmed stderr.
  if (!out.ok()) return base::fail(std::move(out).error().context("starting the rank"));
  if (out->code != 0)
    return base::fail(base::Error(fmt::format("docker run exited {}: {}", out->code, base::text::trim(out->stderr))));
  // The caller needs this name later, as is_alive and stop identify the rank by it.
  return taken->command.name;
}

base::Result<bool> RankService::is_alive(const std::string& container) {
  // A name outside the rank pattern is answered without asking docker.
  if (!is_rank_container(container)) return false;
  auto out =
      in_.processes->run_within({"docker", "inspect", "-f", "{{.State.Running}}", container}, in_.limits.inspect);
  if (!out.ok()) return base::fail(std::move(out).error().context("asking the container runtime about a rank"));
  // A nonzero exit, as for a container that does not exist, reads as not running; an error is kept
  // for a client that did not complete.
  if (out->code != 0) return false;
  return base::text::trim(out->stdout) == "true";
}

base::Status RankService::stop(const std::string& container) {
  if (!is_rank_container(container)) return base::fail(base::Error(refusing_to_stop(container)));
  // The name alone could be a single-node launch of a recipe whose own name ends in "-rank1",
  // or a container some other program named so: only this program's rank containers carry
  // the managed label and a recipe label from which their name is made.
  const std::string labels = fmt::format("{{{{index .Config.Labels \"{}\"}}}}\t{{{{index .Config.Labels \"{}\"}}}}",
                                         docker::identity::kManagedLabel, docker::identity::kRecipeLabel);
  auto seen = in_.processes->run_within({"docker", "inspect", "-f", labels, container}, in_.limits.inspect);
  if (!seen.ok()) return base::fail(std::move(seen).error().context("stopping the rank"));
  if (seen->code != 0) {
    // A container already gone counts as stopped, so stop can be repeated.
    if (says_no_such_container(*seen)) return {};
    return base::fail(
        base::Error(fmt::format("docker inspect exited {}: {}", seen->code, base::text::trim(seen->stderr))));
  }
  const std::string_view row = base::text::trim(seen->stdout);
  const std::size_t tab = row.find('\t');
  // Without a tab, substr takes the whole row as the managed label and the recipe stays empty,
  // which the ownership test refuses.
  const std::string_view managed = row.substr(0, tab);
  const std::string_view recipe = tab == std::string_view::npos ? std::string_view() : row.substr(tab + 1);
  // Rebuilds the expected name from the recipe label. If container_name yields "corvane-x-rank1",
  // the stem is "corvane-x-rank1-rank", so a container called just "corvane-x-rank1" does not
  // match and is left alone.
  const std::string stem = docker::identity::container_name(recipe) + "-rank";
  const bool ours = managed == "1" && !recipe.empty() && container.starts_with(stem) && is_rank_container(container) &&
                    container.size() > stem.size() &&
                    std::all_of(container.begin() + static_cast<std::ptrdiff_t>(stem.size()), container.end(),
                                [](char c) { return c >= '0' && c <= '9'; });
  if (!ours) return base::fail(base::Error(refusing_to_stop(container)));

  auto out = in_.processes->run_within({"docker", "rm", "-f", container}, in_.limits.stop);
  if (!out.ok()) return base::fail(std::move(out).error().context("stopping the rank"));
  // The container may vanish between the inspect and this removal, and that too is success.
  if (out->code != 0 && !says_no_such_container(*out))
    return base::fail(base::Error(fmt::format("docker rm exited {}: {}", out->code, base::text::trim(out->stderr))));
  return {};
}

// Owner and epoch must both match, so a late abort for an old launch cannot release a newer
// reservation. Once commit has taken the reservation this does nothing, and a mismatch is silently
// ignored.
void RankService::abort(const fleet::NodeId& asker, const std::string& epoch) {
  std::lock_guard lock(mu_);
  if (reservation_ && reservation_->epoch == epoch && reservation_->owner == asker) reservation_.reset();
}

}  // namespace rankservice
