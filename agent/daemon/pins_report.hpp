#pragma once
// What the agent says of its pin file: a file it cannot use leaves every paired machine
// untrusted, which the other machines see only as "no longer trusts this machine", and which
// pairing again would mend at the price of every grant. So the agent says it, with the step
// that fixes it, when it starts and each time the file becomes unusable in another way, and
// says when it can use the file again: once per change, however often the file is read.

#include <string>

#include "agent/identity/pins.hpp"

namespace agent::daemon {

// "pins: {error}", then each advice line indented by two spaces.
std::string unusable_pins_text(const identity::PinStore& pins, const base::Error& error);

// "pins: {path} can be used again".
std::string usable_again_text(const identity::PinStore& pins);

// Says the texts above from now on, at each read of `pins` that finds the file's state
// changed; the first read says only what is wrong. Needs a store with a cache.
void report_pins(const identity::PinStore& pins);

}  // namespace agent::daemon
