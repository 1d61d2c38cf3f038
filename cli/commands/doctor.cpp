/*
 * Builds the wording of a health report from facts its callers pass in; nothing here probes a
 * port, a disk or an interface. `ok_line` and `problem_line` fix the layout, and the other line
 * builders pick between them or a plain statement. The problem flag is set by `problem_line`
 * alone, so an agent that is not running is reported without counting as a problem.
 */
#include "cli/commands/doctor.hpp"

#include <fmt/format.h>

#include "base/floats.hpp"
#include "core/diskspace.hpp"

namespace commands::doctor {

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

// The label and its colon, padded with blanks to 9 characters (a longer label is not cut).
std::string column(std::string_view label) { return fmt::format("{:<9}", fmt::format("{}:", label)); }

}  // namespace

DoctorLine ok_line(std::string_view label, std::string_view detail) {
  return DoctorLine{fmt::format("{} ok ({})", column(label), detail), false};
}

DoctorLine problem_line(std::string_view label, std::string_view summary, const std::vector<std::string>& advice) {
  std::string text = fmt::format("{} PROBLEM \u2014 {}", column(label), summary);
  // The ten blanks equal the 9-character label column plus the blank after it, so advice starts
  // right under PROBLEM.
  for (const std::string& line : advice) text += fmt::format("\n          {}", line);
  return DoctorLine{std::move(text), true};
}

DoctorLine agent_line(bool listening, std::uint16_t port) {
  if (listening) return ok_line("agent", fmt::format("listening on 127.0.0.1:{}", port));
  return DoctorLine{fmt::format("{} not running on 127.0.0.1:{}", column("agent"), port), false};
}

// Giving `port` as the started port too rules out both the "started with" wording and the closing
// "unless" remark.
DoctorLine peers_line(bool listening, std::uint16_t port) { return peers_line(listening, port, port); }

DoctorLine peers_line(bool listening, std::uint16_t port, std::optional<std::uint16_t> started_on) {
  if (listening) return ok_line("peers", fmt::format("accepting on {}", port));
  // With a standard port of 7000 and an agent started on 7100, silence on 7000 is expected, so the
  // line names both ports instead of saying that others cannot join.
  if (started_on && *started_on != port)
    return DoctorLine{fmt::format("{} not on {}: the agent was started with --peer-port {}, which this check does not "
                                  "probe (its start-up line names the port it listens on)",
                                  column("peers"), port, *started_on),
                      false};
  std::string text =
      fmt::format("{} not listening on {} \u2014 other machines cannot join this one", column("peers"), port);
  // When the started port is known and equals `port`, silence there has no such excuse, and the
  // sentence ends without this remark.
  if (!started_on) text += ", unless its agent was started with --peer-port (its start-up line names the port)";
  return DoctorLine{std::move(text), false};
}

DoctorLine network_line(const std::vector<std::pair<std::string, std::string>>& reachable) {
  if (reachable.empty())
    return problem_line("network", "no address another machine could dial",
                        {"Only loopback or virtual interfaces are up.",
                         "Connect this machine to the network you want the fleet on.",
                         "Until then it cannot be discovered and its invitations have nowhere to point."});
  const auto& [iface, addr] = reachable.front();
  if (reachable.size() == 1) return ok_line("network", fmt::format("{} on {}", addr, iface));
  // The first pair is the one named, so three reachable addresses read as the first "and 2 more".
  return ok_line("network", fmt::format("{} on {}, and {} more", addr, iface, reachable.size() - 1));
}

DoctorLine disk_line(std::uint64_t free_bytes, std::string_view path) {
  // The comparison is strict: free space exactly at the limit is still reported as ok.
  if (free_bytes < diskspace::kLowSpace)
    return problem_line(
        "disk", diskspace::low_space_text(free_bytes, path),
        {"corvanectl status            # stop anything you are not using",
         "docker image prune -a      # reclaim images no container needs",
         "du -sh ~/.cache/huggingface/hub/models--*   # then delete a model you can re-pull"});
  double gib = static_cast<double>(free_bytes) / static_cast<double>(kGiB);
  return ok_line("disk", fmt::format("{} GB free on {}", base::floats::fixed(gib, 0), path));
}

std::string cluster_address_summary(const ClusterAddressStatus& status) {
  if (std::holds_alternative<NoUsableLink>(status))
    return "no usable network link \u2014 this agent cannot take part in a cluster";
  if (const auto* e = std::get_if<InterfacesUnreadable>(&status))
    return fmt::format(
        "could not read this machine's network interfaces: {} \u2014 clustering is off until that is fixed; run "
        "`corvanectl doctor`",
        e->error);
  const auto& chosen = std::get<ClusterAddress>(status);
  return fmt::format("cluster address: {} ({})", chosen.addr, chosen.label);
}

}  // namespace commands::doctor
