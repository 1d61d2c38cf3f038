#pragma once
// The client side of the rank ceremonies: one short exchange per step. Dial the remote
// agent, introduce, send one request frame, read until the matching answer, close. Each
// read has its own time limit; nothing is retried and no connection is reused.

#include "protocol/peer/wire.hpp"

#include <chrono>
#include <functional>
#include <string>

#include "agent/peer/control.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/clock.hpp"
#include "base/result.hpp"

namespace peer::cluster {

// Frames read while waiting for an answer; dropped ones (vitals, answers about another
// epoch or container) count too.
inline constexpr int kAnswerFrames = 8;

// What a frame read while waiting is to the exchange.
enum class Verdict {
  Answer,      // ends the exchange with this frame
  Skip,        // dropped: vitals, or an answer that names another epoch or container
  Unexpected,  // ends it with the operation's unexpected-frame failure
};

// One operation's reading of the answer.
struct Reading {
  runtime::Clock::duration per_read;
  std::string name;      // "prepare": "{} did not answer the prepare in time"
  std::string expected;  // "a prepare result": "expected a prepare result, got {}"
  // Vitals are dropped before this is asked.
  std::function<Verdict(const wire::PeerFrame&)> judge;
};

// Reads at most eight frames for the answer: "{} did not answer the {} in time", "{} kept
// sending vitals instead of answering the {}", "expected {}, got {}" (the frame's debug
// form), or the read's failure.
runtime::Task<base::Result<wire::PeerFrame>> await_answer(link::TlsStream& stream, link::tcp::endpoint addr,
                                                          const Reading& reading, runtime::Clock& clock);

// Dial, introduce (no level beyond the introduction's own is asked), send `request`, await
// the answer; the connection is closed when this ends.
runtime::Task<base::Result<wire::PeerFrame>> exchange(const control::Outward& out, link::tcp::endpoint addr,
                                                      fleet::NodeId node, link::SelfIntro intro,
                                                      wire::PeerFrame request, Reading reading);

}  // namespace peer::cluster
