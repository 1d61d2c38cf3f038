// Pairing with a discovered agent or a typed address, and pinning the result once the
// person has compared the words. Codes are wiped from this side's copies once used.

#include "agent/fleet/pairing.hpp"

#include <chrono>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "agent/fleet/local.hpp"
#include "agent/identity/pinning.hpp"
#include "agent/fleet/reach.hpp"
#include "agent/runtime/blocking.hpp"
#include "core/ports.hpp"
#include "core/secret.hpp"

namespace fleet {

namespace {

// Wipes the string however its scope is left, including when a suspended coroutine is destroyed.
// It holds a reference, so it must be declared after the string it guards; copies passed on to
// other calls are not covered.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { secret::wipe(text); }
};


}  // namespace

base::Status check_code(std::string_view code) {
  bool digits = code.size() == 8;
  // Compares against the ASCII range directly, so the locale plays no part. One bad character
  // settles it: "1234a678" turns false at the "a" and stays false.
  for (char c : code) digits = digits && c >= '0' && c <= '9';
  if (!digits) return base::fail(base::Error("a pairing code is 8 digits"));
  return {};
}

runtime::Task<base::Result<PairAttempt>> pair_over_addresses(PairingTransport& transport,
                                                             std::vector<SocketAddress> addresses, std::string code,
                                                             const char* over) {
  WipeOnExit wipe{code};
  auto failed = [over](const base::Error& e) {
    // The new error is built from text alone and would lose the marker that no machine answered,
    // so the next line attaches it again for callers that test for it.
    auto out = base::Error(fmt::format("could not pair {} — {:#}", over, e));
    if (peer::reach::was_never_reached(e)) return std::move(out).with_payload(peer::reach::NeverReached{});
    return out;
  };
  if (addresses.empty()) co_return base::fail(failed(base::Error("no address to try")));

  std::string attempts;
  bool none_answered = true;
  for (const auto& address : addresses) {
    // The transport gets its own copy of the code, which leaves this one intact for the next
    // address.
    auto got = co_await transport.pair(address, code);
    if (got.ok()) co_return PairAttempt{std::move(*got), address};
    if (!attempts.empty()) attempts += "; ";
    attempts += peer::reach::attempt_text(address.to_string(), got.error());
    // An answer, even a refusal, ends the loop, so the code is not presented to a further machine.
    // With three addresses where the first times out and the second refuses, the error lists two
    // attempts, the third is never dialled, and the never-reached marker is absent.
    if (!peer::reach::was_never_reached(got.error())) {
      none_answered = false;
      break;
    }
  }
  if (none_answered) co_return base::fail(failed(peer::reach::never_reached_error().context(attempts)));
  co_return base::fail(failed(base::Error(attempts)));
}

PendingPairing pending_from(const PairAttempt& attempt) {
  const auto& o = attempt.outcome;
  // Keeps the address that actually answered, not the first one tried; `trust` later records it
  // with the pin.
  return PendingPairing{o.public_key, o.name, attempt.answered.ip, o.words, o.node};
}

runtime::Task<base::Result<PendingPairing>> LocalFleet::pair(NodeId node, std::string code) {
  WipeOnExit wipe{code};
  if (auto ok = check_code(code); !ok) co_return base::fail(std::move(ok).error());
  std::optional<discovery::Beacon> beacon;
  if (auto seen = sightings_.find(node)) beacon = std::move(seen->beacon);
  if (!beacon) co_return base::fail(base::Error("that node is not visible on this network"));
  if (!pairing_)
    co_return base::fail(base::Error("this agent has no peer transport, so it cannot run a pairing ceremony"));
  std::vector<SocketAddress> addresses;
  // Keeps the order in which the beacon announced the addresses, each paired with its one port,
  // and that is the order they are tried in.
  for (const auto& ip : beacon->addresses) addresses.push_back(SocketAddress{ip.to_string(), beacon->port, ip.is_v6()});
  if (addresses.empty()) co_return base::fail(base::Error::format("{} advertised no address to dial", beacon->name));

  auto attempt = co_await pair_over_addresses(*pairing_, std::move(addresses), code);
  if (!attempt.ok()) co_return base::fail(std::move(attempt).error());
  // An announced address may lead to a different machine from the one picked. The node id from the
  // finished ceremony is compared before anything is returned, otherwise the person could be asked
  // to confirm a machine they did not select.
  if (attempt->outcome.node != node)
    co_return base::fail(base::Error::format("reached {} at {}, but {} was selected", attempt->outcome.node.short_form(),
                                             attempt->answered.to_string(), node.short_form()));
  co_return pending_from(*attempt);
}

runtime::Task<base::Result<PendingPairing>> LocalFleet::pair_at(std::string address, std::string code) {
  WipeOnExit wipe{code};
  if (auto ok = check_code(code); !ok) co_return base::fail(std::move(ok).error());
  if (!pairing_)
    co_return base::fail(base::Error("this agent has no peer transport, so it cannot run a pairing ceremony"));
  if (!blocking_)
    co_return base::fail(base::Error("this agent has no blocking pool, so it cannot resolve a typed address"));
  // The standard peer port, not the one this agent listens on: the far machine's is unknown.
  auto job = [address] { return discovery::resolve_manual(address, ports::kPeer); };
  // Two results are nested: the outer one fails when the pool run itself does, such as at the time
  // limit, and the inner one carries the resolver's own answer. The job captures a copy of the
  // address, so it does not depend on this coroutine's frame.
  auto got = co_await blocking_->run_for(*clock_, fmt::format("resolving {}", address), kResolveLimit, std::move(job));
  if (!got.ok()) co_return base::fail(std::move(got).error());
  base::Result<std::vector<SocketAddress>> resolved = std::move(*got);
  if (!resolved.ok()) co_return base::fail(std::move(resolved).error());
  if (resolved->empty()) co_return base::fail(base::Error::format("{} resolved to no address", address));
  auto attempt = co_await pair_over_addresses(*pairing_, std::move(*resolved), code, kTyped);
  if (!attempt.ok()) co_return base::fail(std::move(attempt).error());
  // There is no node id to compare here as `pair` does, since a typed address selects no
  // particular node; the person's check of the words decides.
  co_return pending_from(*attempt);
}

base::Status LocalFleet::trust(const PendingPairing& pending, bool controller) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // A system clock set before 1970 gives a negative count, recorded as 0. Cast directly, -5 would
  // wrap to 18446744073709551611.
  auto paired_at = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  return pinning::record_pairing(local_.pins, pending.node, pending.public_key, DisplayName(pending.name), paired_at,
                                 pending.address, controller);
}

base::Result<bool> LocalFleet::unpair(const NodeId& node) {
  // The vouches go even when the pin cannot be removed: they came from a peer being dropped.
  clear_vouches(node);
  return local_.pins.remove(node);
}

}  // namespace fleet
