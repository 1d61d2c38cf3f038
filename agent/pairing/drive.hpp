#pragma once
// The ceremony carried over a connection: for each stage the initiator writes its frame and
// then reads, the responder reads and then writes, and only then is the received frame
// judged. The connection is anything that writes and reads whole frames; the peer channel
// hands in its frame codec over the TLS stream. The ceremony has no deadline of its own:
// callers bound it. The connection is never closed here.

#include <utility>

#include "agent/pairing/ceremony.hpp"
#include "agent/runtime/asio.hpp"

namespace peer::pair {

// A connection that carries frames: `write` sends one, `read` returns the next.
template <class C>
concept FrameChannel = requires(C& c, const PeerFrame& f) {
  { c.write(f) } -> std::same_as<runtime::Task<base::Status>>;
  { c.read() } -> std::same_as<runtime::Task<base::Result<PeerFrame>>>;
};

// For a channel type of a source's anonymous namespace (a test's), g++ 12 flags the frame of
// this header's coroutine, to it a class with linkage, for holding that type; the function, and
// so its frame, is that source's alone.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
template <FrameChannel Channel>
runtime::Task<base::Result<PairingOutcome>> drive(Channel& channel, Ceremony ceremony) {
  for (;;) {
    PeerFrame mine = ceremony.own_frame();
    if (ceremony.role() == Role::Initiator) {
      base::Status sent = co_await channel.write(mine);
      if (!sent) co_return base::fail(std::move(sent).error());
    }
    base::Result<PeerFrame> received = co_await channel.read();
    if (!received) co_return base::fail(ceremony.read_failed(std::move(received).error()));
    if (ceremony.role() == Role::Responder) {
      base::Status sent = co_await channel.write(mine);
      if (!sent) co_return base::fail(std::move(sent).error());
    }
    Verdict verdict = ceremony.judge(*received);
    if (verdict.parting) (void)co_await channel.write(*verdict.parting);
    if (!verdict.result) co_return base::fail(std::move(verdict.result).error());
    if (*verdict.result) co_return std::move(**verdict.result);
  }
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

}  // namespace peer::pair
