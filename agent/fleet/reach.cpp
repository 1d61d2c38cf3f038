/*
 * Classifies connection failures by two independent signs: `never_reached` judges the system error
 * code within an error, while `was_never_reached` looks only for the marker that
 * `never_reached_error` attaches. The other functions turn such failures into text for people.
 */
#include "agent/fleet/reach.hpp"

#include <cerrno>
#include <string_view>
#include <system_error>

namespace peer::reach {

base::Error never_reached_error() { return base::Error("no address answered").with_payload(NeverReached{}); }

bool never_reached(const base::Error& e) {
  // Input/output errors travel as the error code beneath the context phrases.
  const auto* ec = e.find<std::error_code>();
  if (!ec) return false;
  // Code values are only comparable within a category: the same number from another one may mean
  // something unrelated to errno.
  const std::string_view category = ec->category().name();
  if (category != "system" && category != "generic") return false;
  switch (ec->value()) {
    case ENOENT:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::string_view unreached_hint(const base::Error& e) {
  if (!never_reached(e)) return {};
  const auto* ec = e.find<std::error_code>();
  // `never_reached` is true only when a code was found, so the pointer is not null here.
  return ec->value() == ECONNREFUSED ? kAgentMayNotRun : kMayBeOffTheNetwork;
}

std::string lost_trust(std::string_view name) {
  return std::string(name) + " no longer trusts this machine (it may have removed it); pair again";
}

bool was_never_reached(const base::Error& e) { return e.find<NeverReached>() != nullptr; }

std::string attempt_text(std::string_view where, const base::Error& e) {
  std::string rendered = e.alternate();
  if (rendered.find(where) != std::string::npos) return rendered;
  return std::string(where) + ": " + rendered;
}

}  // namespace peer::reach
