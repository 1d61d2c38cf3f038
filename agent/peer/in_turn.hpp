#pragma once
// Dialling a machine at the places it may be, in order, the next beside the one before once
// that has gone a moment without ending: a machine that moved leaves its old address silent
// until the connect limit, and where it is now must not wait that out behind it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "agent/runtime/asio.hpp"
#include "agent/runtime/clock.hpp"
#include "agent/runtime/signal.hpp"

namespace peer {

// What one try made of its place: try the next; take no more places (the tries under way
// still end); or this one ends the race.
enum class Turn { Next, Stop, Done };

// Runs `try_at(0, over)`, `try_at(1, over)`, … up to `count`, each once and in that order,
// two at most at once: the second begins `after` the first began, or as soon as the first
// ends without ending the race. The index whose try ended the race, or nothing when none did.
// A try still under way then is cancelled; `over` (alive while the try runs) tells a try
// that comes back from its wait whether another ended the race meanwhile, so that what it
// found is not taken for an answer.
using TryAt = std::function<runtime::Task<Turn>(std::size_t index, const bool& over)>;
runtime::Task<std::optional<std::size_t>> in_turn(runtime::Clock& clock, std::size_t count,
                                                  std::chrono::milliseconds after, TryAt try_at);

// Lanes a race may run at once.
inline constexpr std::size_t kMostLanes = 4;

// As above, over places that may still come while tries are under way, `lanes` (at most
// `kMostLanes`) at once, each lane beginning `after` the one before it began or once a try
// ended: `count()` is asked each time a lane looks for a place, and `more` is given when it
// grew. A lane that finds none left waits for more while a try is under way elsewhere; the
// race ends when no try is under way and none is left, so places that come after that are
// not taken.
struct Growing {
  std::function<std::size_t()> count;
  runtime::Signal& more;
  std::size_t lanes = 2;
};
runtime::Task<std::optional<std::size_t>> in_turn(runtime::Clock& clock, Growing places,
                                                  std::chrono::milliseconds after, TryAt try_at);

}  // namespace peer
