#pragma once
// Telling a machine that never answered from one that answered and refused.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace peer::reach {

// The marker carried by an error when no address of a machine answered at all; it
// stays with the error through any context added above it.
struct NeverReached {};
inline const char* debug(const NeverReached&) { return "NeverReached"; }

// The marker as an error of its own: "no address answered".
base::Error never_reached_error();

// Whether `e` says nothing answered at an address: an input/output error of the kinds not
// found, connection refused, host or network unreachable, address not available or timed
// out. A connect that ran out of the caller's own time ("did not answer within") carries a
// timed-out error and counts; a later step that timed out ("TLS handshake with {} timed
// out") followed an answer and does not.
bool never_reached(const base::Error& e);

// Whether the marker is anywhere in `e`'s chain.
bool was_never_reached(const base::Error& e);

// What a person may try when a machine was not reached: a refused connection means nothing
// listens on its peer port, no answer at all that the machine is not on the network there.
inline constexpr std::string_view kAgentMayNotRun =
    "nothing listens on its peer port, so its agent may not be running (`corvanectl agent status` there tells)";
inline constexpr std::string_view kMayBeOffTheNetwork =
    "nothing answered there at all, so the machine may be off the network or no longer at that address";
// The one of the two that `e` calls for, judged as `never_reached` judges; empty for any other
// failure (one that followed an answer).
std::string_view unreached_hint(const base::Error& e);

// The marker carried by an error when the other machine answered and refused this machine's
// certificate: it holds no pin of this machine any more (it removed it, or never paired).
struct Distrusted {
  std::string name;  // what this machine calls it; empty when unknown
};
inline const char* debug(const Distrusted&) { return "Distrusted"; }

// How every path tells of a machine that answered and refused this one, `name` being what
// this machine calls it: "{} no longer trusts this machine (it may have removed it); pair
// again". The network is fine: telling it apart from an outage spares a person the search.
std::string lost_trust(std::string_view name);

// One failed attempt at `where` (an address with its port) for a list of attempts: "{}: {:#}",
// or the error alone when it names the address itself ("connecting to {}: …"), so that no
// address is named twice in a row.
std::string attempt_text(std::string_view where, const base::Error& e);

}  // namespace peer::reach
