#pragma once
// A peer link: a pinned TLS connection between two machines, opened by a dial (or accepted)
// and introduced by one `hello` each way, the dialling side first. Every wait of the
// dialling side on the other machine has a deadline of its own.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "agent/peer/tls.hpp"
#include "agent/runtime/asio.hpp"
#include "agent/runtime/clock.hpp"
#include "base/result.hpp"
#include "core/io/env.hpp"
#include "protocol/fleet.hpp"
#include "protocol/fleet/node.hpp"
#include "protocol/fleet/vouch.hpp"

namespace peer::link {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using TlsStream = boost::asio::ssl::stream<tcp::socket>;
// Held by address: an asynchronous operation on the stream must never see it move.
using Link = std::unique_ptr<TlsStream>;

inline constexpr std::uint32_t PEER_PROTOCOL = 1;
inline constexpr std::uint32_t PEER_PROTOCOL_MAX = 3;
inline constexpr std::uint32_t kControlLevel = 2;
inline constexpr std::uint32_t kBenchLevel = 3;
inline constexpr std::uint32_t kAbsentLevel = 1;
inline constexpr std::size_t kVouchedLimit = 64;

// The dialling side's limits; tests inject short ones.
struct Deadlines {
  runtime::Clock::duration connect = 5s;
  runtime::Clock::duration handshake = 5s;  // counted from the end of the connect
  runtime::Clock::duration hello = 5s;      // counted from the end of this side's hello
};
// The limit on an accepted connection's handshake.
inline constexpr runtime::Clock::duration kAcceptHandshake = 10s;

// "10.0.0.2:34334", "[fe80::1]:34334".
std::string text_of(const tcp::endpoint& addr);

// A limit as people read it: whole seconds ("5s"), else milliseconds ("200ms").
std::string duration_text(runtime::Clock::duration d);

// "{} did not answer within {}": the address and the connect limit ("5s"). It counts as
// nothing answered (`peer::reach::never_reached`).
base::Error did_not_answer(const tcp::endpoint& addr, runtime::Clock::duration limit = Deadlines{}.connect);

// What this node says about itself in its `hello`.
struct SelfIntro {
  std::string name;
  std::string accelerator;
  std::string os;
  std::optional<std::vector<fleet::vouch::VouchedPeer>> vouched;
  std::optional<std::uint32_t> version_max = PEER_PROTOCOL_MAX;
  bool can_launch = false;

  // This machine's cleaned host name (else "corvane-node"), its operating system and level 3.
  static SelfIntro make(const io::env::Environment& env, bool can_launch, std::string accelerator);
  SelfIntro with_vouched(std::vector<fleet::vouch::VouchedPeer> list) &&;
};

// What the dialling side learned from the peer's `hello`, as received.
struct PeerIntro {
  std::string name;
  bool can_launch = false;
  std::string accelerator;
  std::string os;
  std::vector<fleet::NodeAddress> addresses;
  std::optional<std::uint32_t> version_max;  // absent counts as level 1
  std::optional<std::vector<fleet::vouch::VouchedPeer>> vouched;

  std::uint32_t level() const { return version_max.value_or(kAbsentLevel); }
};

// The TLS handshake on one side; its error, or none.
runtime::Task<boost::system::error_code> handshake(TlsStream& stream, TlsStream::handshake_type side);

// The far end's certificate as DER, or nothing when it presented none.
std::optional<tls::Der> far_certificate(TlsStream& stream);

// Opens a TLS link to `addr` that only the machine `expected` may answer; the pins must
// hold it. Failures: "{} did not answer within {}", "connecting to {}", "TLS handshake with
// {} timed out", "TLS handshake" (over the verifier's refusal, e.g. "peer {} is not paired"),
// "{} sent no certificate", "reached {} at {}, expected {}".
runtime::Task<base::Result<Link>> dial(identity::PinStore pins, tcp::endpoint addr, const identity::Identity& id,
                                       fleet::NodeId expected, runtime::Clock& clock, Deadlines limits = {});

// The dialling side's half: sends this node's hello, then waits for the peer's.
runtime::Task<base::Result<PeerIntro>> introduce(TlsStream& stream, tcp::endpoint addr, const SelfIntro& intro,
                                                 const std::vector<fleet::NodeAddress>& addresses,
                                                 runtime::Clock& clock, Deadlines limits = {});

// The answering side's half: waits (without a deadline of its own) for the caller's hello,
// answers with this node's and, when given, one vitals frame. A refused opening gets no byte.
runtime::Task<base::Status> answer_introduction(TlsStream& stream, const SelfIntro& intro,
                                                const std::vector<fleet::NodeAddress>& addresses,
                                                std::optional<fleet::node::NodeVitals> vitals);

// An accepted connection after its server-side handshake, with the machine its certificate
// proves. The handshake is bounded by `limit`: "TLS handshake with {} timed out", else
// "TLS handshake" over the cause.
struct Accepted {
  Link stream;
  tls::PeerIdentity peer;
};
runtime::Task<base::Result<Accepted>> accept(tcp::socket socket, const tls::Context& server,
                                             runtime::Clock& clock, runtime::Clock::duration limit = kAcceptHandshake);

// What the fleet dialler last learned of a machine, as the digest reads it.
struct Report {
  std::string name;
  bool can_launch = false;
  std::string accelerator;
  std::string os;
  std::vector<fleet::NodeAddress> addresses;
  fleet::LinkClass link = fleet::LinkClass::Unverified;
  std::optional<fleet::node::NodeVitals> vitals;
  runtime::Clock::time_point recorded{};
};
using Reports = std::map<fleet::NodeId, Report>;

// The machines this node vouches for: the first 64 pins in id order, each with what its
// report (taken from a snapshot) says, or as unreachable when there is none.
base::Result<std::vector<fleet::vouch::VouchedPeer>> fleet_digest(const identity::PinStore& pins,
                                                                  const Reports& reports,
                                                                  runtime::Clock::time_point now);
// As above, from pins already read.
std::vector<fleet::vouch::VouchedPeer> fleet_digest(const identity::Pins& pins, const Reports& reports,
                                                    runtime::Clock::time_point now);

}  // namespace peer::link
