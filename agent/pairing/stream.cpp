/*
 * Limits an operation by a clock deadline and runs one pairing ceremony over a TLS stream.
 * Ceremony::begin prepares the state, then drive exchanges the frames through a StreamChannel
 * borrowed from the caller's stream.
 */
#include "agent/pairing/stream.hpp"

#include "agent/peer/bounded.hpp"
#include "core/secret.hpp"

namespace peer::pair {

runtime::Task<bool> within(runtime::Clock& clock, runtime::Clock::duration limit,
                           boost::asio::ip::tcp::socket& closable, runtime::Task<> op) {
  // This is a plain call, not a coroutine, so the limit counts from here and not from the first
  // await.
  return bounded::until(clock, clock.now() + limit, closable, std::move(op));
}

runtime::Task<bool> within(runtime::Clock& clock, runtime::Clock::duration limit,
                           boost::asio::ip::tcp::acceptor& closable, runtime::Task<> op) {
  return bounded::until(clock, clock.now() + limit, closable, std::move(op));
}

runtime::Task<base::Result<PairingOutcome>> ceremony(link::TlsStream& stream, const identity::Identity& me,
                                                     fleet::NodeId peer, pairing::Bytes binding, std::string code,
                                                     Role role, PeerFrame::Hello hello) {
  auto begun = Ceremony::begin(me, peer, std::move(binding), code, role, std::move(hello));
  // Wiped before the check, so a failed begin leaves no code in this frame either.
  secret::wipe(code);
  if (!begun) co_return base::fail(std::move(begun).error());
  StreamChannel<link::TlsStream> channel{stream};
  auto driven = drive(channel, std::move(begun).value());
  co_return co_await std::move(driven);
}

}  // namespace peer::pair
