#pragma once
// What `agent install --join` says when the join fails.

#include "base/error.hpp"

namespace commands::service {

// A new error, without causes, whose message explains the failure with the whole chain
// of `e` inside it: a machine that never answered keeps the code good; one that still trusts
// this one never took the code, and the cause says what to do there; any other that answered
// points at the code.
base::Error explain_join_failure(base::Error e);

}  // namespace commands::service
