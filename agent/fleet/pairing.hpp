#pragma once
// Pairing from the browser: the result a person still has to confirm, the transport that
// runs the initiator's side of the ceremony, and trying a machine's addresses one by one.
// Nothing here pins anything; pinning waits for the person (`FleetView::trust`).

#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/asio.hpp"
#include "base/result.hpp"
#include "core/discovery.hpp"
#include "protocol/fleet.hpp"

namespace fleet {

using discovery::SocketAddress;

// What a completed ceremony established about the other machine.
struct PairingOutcome {
  std::string public_key;  // 64 hex digits, as the ceremony returned it
  std::string name;        // as the peer introduced itself
  std::string words;       // the verification words both screens show
  NodeId node;             // from the peer's certificate
  friend bool operator==(const PairingOutcome&, const PairingOutcome&) = default;
};

// A completed pairing waiting for the person's decision.
struct PendingPairing {
  std::string public_key;
  std::string name;
  std::string address;  // the IP address that answered, without its port
  std::string words;
  NodeId node;
  friend bool operator==(const PendingPairing&, const PendingPairing&) = default;
};

// The initiator's side of one ceremony over one connection. The attempt runs only while
// the task is awaited. An attempt at which nothing answered (refused, unreachable, timed
// out) fails with an error that carries `peer::reach::NeverReached`, so that the next
// address is tried; any other failure means a machine answered.
class PairingTransport {
 public:
  virtual ~PairingTransport() = default;
  virtual runtime::Task<base::Result<PairingOutcome>> pair(SocketAddress address, std::string code) = 0;
};

// "a pairing code is 8 digits" unless the code is exactly 8 ASCII digits.
base::Status check_code(std::string_view code);

struct PairAttempt {
  PairingOutcome outcome;
  SocketAddress answered;
};

// Tries the addresses in order, one connection at a time, and presents the code to the
// next address only when nothing answered at the previous one. Every failure reads "could
// not pair {} — …" with `over`, which says where the addresses came from (a literal: the
// coroutine keeps the pointer); when no address answered at all it carries the never-reached
// marker.
inline constexpr const char* kAdvertised = "over any advertised address";
inline constexpr const char* kTyped = "at the address typed";
runtime::Task<base::Result<PairAttempt>> pair_over_addresses(PairingTransport& transport,
                                                             std::vector<SocketAddress> addresses, std::string code,
                                                             const char* over = kAdvertised);

// The pending pairing of a completed attempt.
PendingPairing pending_from(const PairAttempt& attempt);

}  // namespace fleet
