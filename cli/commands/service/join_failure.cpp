/*
 * Chooses among three explanations by the marks that `join_fleet` put on the error, not by its
 * wording. Each puts the full chain of the original into its own text, because the new error
 * carries no causes.
 */
#include "cli/commands/service/join_failure.hpp"

#include <fmt/format.h>

#include "agent/fleet/reach.hpp"
#include "agent/pairing/ceremony.hpp"

namespace commands::service {

base::Error explain_join_failure(base::Error e) {
  if (::peer::reach::was_never_reached(e))
    return base::Error::format(
        "could not reach that machine \u2014 nothing answered on its peer port.\n  {:#}\nThe code was never "
        "presented, so it is still good: do not mint a new one.\nOn THAT machine, check the `peers:` line of:\n    "
        "corvanectl doctor\nA peer channel that is not listening is the usual cause. It retries, so something else "
        "may still be holding the port.",
        e);
  if (::peer::pair::was_still_trusted(e))
    return base::Error::format(
        "could not join the fleet. That machine still trusts this one, so it answered as to a paired machine and "
        "never took the code: a fresh one will not help.\n  {:#}",
        e);
  // The fallthrough for errors without either mark, so a new kind of failure that says nothing
  // about the code needs its own test above.
  return base::Error::format(
      "could not join the fleet. It answered, so the code is the likely problem \u2014 it expires, and is good for "
      "one machine only. Mint a fresh one if this is not the first try.\n  {:#}",
      e);
}

}  // namespace commands::service
