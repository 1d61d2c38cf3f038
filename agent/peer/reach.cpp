/*
 * Marks an unanswered dial by its payload type, so no caller must match text.
 */
#include "agent/peer/reach.hpp"

namespace peer::reach {

base::Error never_reached_error() { return base::Error("no address answered").with_payload(NeverReached{}); }

bool was_never_reached(const base::Error& e) { return e.find<NeverReached>() != nullptr; }

}  // namespace peer::reach
