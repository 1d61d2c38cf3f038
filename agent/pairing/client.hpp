#pragma once
// The outward pairing client: the machine that typed a code dials the one that shows it,
// accepts whatever key that machine presents (the ceremony decides trust), and runs the
// ceremony as initiator. It pins nothing: its callers show the words, ask, and pin.
//
// Every wait on the other machine has a limit: the connection, the handshake and the whole
// exchange. A machine that completes the handshake and then falls silent would otherwise
// hold `peer add` for as long as the connection stays up.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>
#include <memory>
#include <string>

#include "agent/fleet/pairing.hpp"
#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "agent/pairing/ceremony.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/clock.hpp"

namespace peer::join {

using namespace std::chrono_literals;

struct Limits {
  runtime::Clock::duration connect = 5s;
  runtime::Clock::duration handshake = 5s;  // from the end of the connect
  runtime::Clock::duration exchange = 30s;  // from the end of the handshake, for all four stages
};

// Dials `address`, completes TLS with a pairing verifier over `pins` (nothing is read from
// or written to them), learns the other machine's id from its certificate and runs the
// ceremony as initiator with `code`. Failures before the ceremony: "{} did not answer
// within {}", "connecting to {}", "building a server name", "TLS handshake with {} timed
// out", "TLS handshake", "the other machine sent no certificate", the certificate's and the
// binding's own errors. The ceremony's errors pass through `explain`; one that runs past
// its limit is "{} did not finish the pairing exchange within {}".
runtime::Task<base::Result<pair::PairingOutcome>> pair_with(identity::PinStore pins, link::tcp::endpoint address,
                                                            std::shared_ptr<const identity::Identity> id,
                                                            std::string code, runtime::Clock& clock,
                                                            pair::PeerFrame::Hello hello, Limits limits = {});

// Trying one machine's addresses in order, one connection at a time.
struct Walk {
  std::optional<pair::PairingOutcome> outcome;
  fleet::SocketAddress answered;  // the address of the outcome
  // Each failed attempt in order, as `reach::attempt_text` words it.
  std::vector<std::string> failures;
  // No address answered at all (each failure was `reach::never_reached`).
  bool none_answered = true;
  // The machine that answered still holds this one's pin, so it never took the code.
  bool still_trusted = false;
};

// Moves on to the next address only when nothing answered at the previous one (it refused
// the connection, or did not answer within the connect limit): any other failure means a
// machine answered and saw the code, and ends the walk. `before` is told each address
// before it is dialled, `passed_over` each address left for the next one, with its failure.
using PassedOver = std::function<void(const fleet::SocketAddress&, const base::Error&)>;
runtime::Task<Walk> pair_any(std::vector<fleet::SocketAddress> addresses, identity::PinStore pins,
                             std::shared_ptr<const identity::Identity> id, std::string code, runtime::Clock& clock,
                             pair::PeerFrame::Hello hello, std::function<void(const fleet::SocketAddress&)> before,
                             Limits limits = {}, PassedOver passed_over = nullptr);

// What a walk says of an address it passed over: "  {failure} — nothing answered there;
// trying the next address\n".
std::string passed_over_text(const base::Error& failure);

}  // namespace peer::join

namespace pairing {

// The agent's pairing transport: `pair_with` for one address. An attempt at which nothing
// answered fails carrying `peer::reach::NeverReached`, so the next address is tried.
class PeerPairer final : public fleet::PairingTransport {
 public:
  PeerPairer(std::shared_ptr<const identity::Identity> id, identity::PinStore pins, runtime::SharedClock clock,
             peer::pair::PeerFrame::Hello hello, peer::join::Limits limits = {})
      : id_(std::move(id)), pins_(std::move(pins)), clock_(std::move(clock)), hello_(std::move(hello)),
        limits_(limits) {}

  runtime::Task<base::Result<fleet::PairingOutcome>> pair(fleet::SocketAddress address, std::string code) override;

 private:
  std::shared_ptr<const identity::Identity> id_;
  identity::PinStore pins_;
  runtime::SharedClock clock_;
  peer::pair::PeerFrame::Hello hello_;
  peer::join::Limits limits_;
};

}  // namespace pairing
