/*
 * Takes a typed code and host list through to a pinned fleet member. `parse_join` turns the text
 * into a JoinTarget, and `join_after_install` resolves its hosts, has `join_fleet` dial the
 * addresses, then records the pin and prints the report. When dialing fails, `join_fleet` leaves a
 * mark on the error that `explain_join_failure` reads to choose its text, so those marks must
 * survive between the two. Nothing is pinned until a machine has accepted.
 */
#include "cli/commands/service/join.hpp"

#include <utility>

#include <fmt/format.h>

#include "agent/identity/pinning.hpp"
#include "agent/pairing/ceremony.hpp"
#include "agent/pairing/code.hpp"
#include "agent/fleet/reach.hpp"
#include "base/may_block.hpp"
#include "base/text.hpp"
#include "cli/commands/bench/address.hpp"
#include "cli/commands/confirm.hpp"
#include "cli/commands/peer.hpp"
#include "cli/commands/service/join_failure.hpp"
#include "core/config.hpp"
#include "core/ports.hpp"

namespace commands::service {

namespace {

// The separator goes in only once `out` has text: {"a", "b"} gives "a; b", and an empty list gives
// an empty string.
std::string in_one_line(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace

std::vector<std::string> split_join_hosts(std::string_view text) { return commands::peer::split_target(text); }

base::Result<JoinTarget> parse_join(std::string_view text) {
  std::string_view whole = base::text::trim(text);
  auto at = whole.rfind('@');
  if (at == std::string_view::npos) {
    return base::fail(base::Error(
        "expected --join <code>@<host>, for example --join 12345678@10.10.10.1\n"
        "(the whole value is shown by the machine you are joining)"));
  }
  std::string_view code = base::text::trim(whole.substr(0, at));
  std::string_view hosts = base::text::trim(whole.substr(at + 1));
  std::optional<std::string> typed = pairing::typed_code(code);
  // The code is already refused here; the loop only finds out which message fits. Stray characters
  // are named first, since a digit count would mislead when something else was typed.
  if (!typed) {
    std::string others;
    std::size_t digits = 0;
    for (char ch : code) {
      if (ch >= '0' && ch <= '9') {
        ++digits;
      } else {
        // Bytes are kept in their order, so a multi-byte character reaches the message whole.
        others.push_back(ch);
      }
    }
    if (!others.empty()) {
      return base::fail(base::Error::format("that is not a join code: it must be exactly {} digits, and this has {} in it",
                                            8, base::text::debug_str(others)));
    }
    // Only digits were typed, so the length is what is wrong: "1234567@box" reports 7 digits, and
    // "@box" reports 0.
    return base::fail(
        base::Error::format("that is not a join code: it is {} digits, and this needs exactly {}", digits, 8));
  }
  JoinTarget target{std::move(*typed), split_join_hosts(hosts)};
  // Text such as "12345678@ , " passes the code check but leaves no host once the empty pieces are
  // dropped.
  if (target.hosts.empty()) return base::fail(base::Error("--join names no machine to dial; expected <code>@<host>"));
  return target;
}

// `id` is handed on to the pairing, while `pins` and `code` are only borrowed. The callbacks and
// the clock are locals that the pairing uses, which works because `block_on` returns only when the
// walk has finished.
base::Result<JoinedPeer> join_fleet(const Context& c, const std::vector<discovery::SocketAddress>& addresses,
                                    runtime::Runtime& rt, std::shared_ptr<const identity::Identity> id,
                                    const identity::PinStore& pins, const std::string& code,
                                    ::peer::join::Limits limits) {
  if (addresses.empty()) return base::fail(base::Error("no address to try"));
  auto clock = runtime::std_clock();
  auto before = [&c](const discovery::SocketAddress& a) {
    c.host.out(fmt::format("\njoining the fleet at {}\u2026\n", a.to_string()));
  };
  auto passed_over = [&c](const discovery::SocketAddress&, const base::Error& e) {
    c.host.out(::peer::join::passed_over_text(e));
  };
  auto walk = rt.block_on(::peer::join::pair_any(addresses, pins, std::move(id), code, *clock,
                                                 ::peer::pair::own_hello(c.host.env()), before, limits, passed_over));
  if (walk.outcome) return JoinedPeer{std::move(*walk.outcome), walk.answered};
  // The never-reached error goes underneath as the cause and the attempts become the outer text,
  // so `explain_join_failure` can still recognise the case and say that the code was not used up.
  if (walk.none_answered) return base::fail(::peer::reach::never_reached_error().context(in_one_line(walk.failures)));
  base::Error failed(in_one_line(walk.failures));
  // The text alone would not tell this case from a refused code; the payload is what
  // `was_still_trusted` looks for.
  if (walk.still_trusted) failed = std::move(failed).with_payload(::peer::pair::StillTrusted{});
  return base::fail(std::move(failed));
}

// The hosts are put back into one comma-separated argument, so {"a", "b"} is printed as "a,b" and
// the command can be pasted as it stands. Each grant asked for at install gets its own follow-up
// command, because the printed `peer add` line carries none.
base::Error agent_already_running(std::uint16_t port, const JoinTarget& target, const args::AgentInstallArgs& options) {
  std::string hosts;
  for (const auto& host : target.hosts) hosts += (hosts.empty() ? "" : ",") + host;
  std::string text = fmt::format(
      "something already answers on 127.0.0.1:{} \u2014 this machine's agent, most likely, already running \u2014 so "
      "nothing was installed.\n"
      "`--join` is for a machine whose agent is not running yet. To join through the running agent, run:\n"
      "    corvanectl peer add {} --code {}",
      port, hosts, target.code);
  const std::pair<bool, const char*> grants[] = {{options.grant_control, "grant-control"},
                                                 {options.grant_bench, "grant-bench"}};
  for (const auto& [asked, grant] : grants)
    if (asked) text += fmt::format("\nthen, with the fingerprint it prints, `corvanectl peer {} <fingerprint>`", grant);
  return base::Error(std::move(text));
}

// `bench_granted` has three states. An empty optional equals neither true nor false, so no bench
// line is printed when the grant was not asked for; testing it as a plain condition would confuse
// "not written" with "written".
std::string joined_report(std::string_view name, std::string_view short_id, std::string_view words,
                          std::optional<bool> bench_granted) {
  std::string out;
  if (bench_granted == true) {
    out += "  bench granted: this fleet may run certification gates here\n";
  } else if (bench_granted == false) {
    out += fmt::format("  the bench grant was NOT written; run `corvanectl peer grant-bench {}`\n", short_id);
  }
  out += fmt::format(
      "joined {} ({})\n"
      "  verification words: {}\n"
      "  the browser that invited this machine is showing the same words.\n"
      "  If it is showing something else, run `corvanectl peer remove {}`.\n",
      name, short_id, words, short_id);
  return out;
}

// The order matters: the directory must exist before the identity is loaded or created in it, and
// the pin is written only after the other machine has accepted.
base::Status join_after_install(const Context& c, const JoinTarget& target, const args::AgentInstallArgs& options) {
  std::filesystem::path dir = BASE_TRY(c.config_dir);
  BASE_TRY(config::ensure_config_dir(dir));
  auto id = std::make_shared<const identity::Identity>(BASE_TRY(identity::Identity::load_or_create(dir)));
  const identity::PinStore pins = identity::PinStore::in(dir);

  std::vector<discovery::SocketAddress> addresses;
  std::vector<std::string> failures;
  // One host may resolve to several addresses, which stay together in the order typed. A host that
  // fails to resolve does not stop the others; the failures are reported only when no address is
  // left at all.
  for (const auto& host : target.hosts) {
    auto resolved = bench::address::resolve_typed(host, ports::kPeer);
    if (!resolved) {
      // Its error names the host already ("resolving {}: …").
      failures.push_back(fmt::format("{:#}", resolved.error()));
      continue;
    }
    addresses.insert(addresses.end(), resolved->begin(), resolved->end());
  }
  if (addresses.empty()) {
    return base::fail(
        base::Error::format("none of the addresses in --join could be resolved \u2014 {}", in_one_line(failures)));
  }

  // The optional lets a constructor that throws become an ordinary error, and lets the runtime be
  // torn down right after pairing, before any pin is written.
  std::optional<runtime::Runtime> rt;
  try {
    base::may_block::serving_nobody();
    rt.emplace(1);
  } catch (const std::exception& e) {
    return base::fail(base::Error(e.what()).context("starting a runtime"));
  }
  auto joined_peer = join_fleet(c, addresses, *rt, id, pins, target.code);
  rt.reset();
  if (!joined_peer) return base::fail(explain_join_failure(std::move(joined_peer).error()));
  const auto& outcome = joined_peer->outcome;
  const fleet::DisplayName name(outcome.name);
  const std::string short_id = outcome.node.short_form();

  // This comes before the bench grant, which is set on the pin written here. If it fails, the
  // command ends without reporting a join.
  BASE_TRY(fleet::pinning::record_pairing(pins, outcome.node, outcome.public_key, name,
                                          commands::peer::unix_now(c.host), joined_peer->answered.to_string(),
                                          options.grant_control));
  std::optional<bool> bench;
  if (options.grant_bench) {
    auto set = pins.set_bench(outcome.node, true);
    // A failed write and a result of false both count as not granted. Neither fails the join,
    // which is already recorded; the report then gives the command that writes the grant.
    bench = set.ok() && *set;
  }
  c.host.out(joined_report(confirm::shown(name), short_id, outcome.words, bench));
  return {};
}

}  // namespace commands::service
