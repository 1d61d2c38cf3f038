#pragma once
// The command line's side of the bench exchanges: one request and its reply, or one attach
// and the job's events, each on a connection of its own. Nothing here retries or remembers
// between calls; which address to try next and when to re-attach is the caller's decision,
// made from the typed failures below, which it finds anywhere in an error's chain.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/asio.hpp"
#include "agent/runtime/clock.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "protocol/fleet.hpp"
#include "protocol/msg/bench_event.hpp"
#include "protocol/msg/bench_msg.hpp"

namespace peer::bench {

using namespace std::chrono_literals;
using link::tcp;

inline constexpr std::uint32_t kBenchLevel = link::kBenchLevel;
inline constexpr int kReplyFrames = 8;

// The bench link's limits; tests inject short ones.
struct Limits {
  link::Deadlines dial;                      // connect, handshake and the peer's hello
  runtime::Clock::duration reply = 30s;      // from the written request to its reply
  runtime::Clock::duration idle = 45s;       // between two frames of an attach stream
};

// Why a dial failed. `source` is the input/output error of Connect and Handshake and the
// identity error of Identity; the others have none.
struct DialError {
  enum class Kind { Timeout, Connect, HandshakeTimeout, Handshake, NoCertificate, Identity };
  Kind kind = Kind::Connect;
  tcp::endpoint addr;
  runtime::Clock::duration timeout{};  // Timeout only: the connect limit
  std::optional<base::Error> source;

  // The handshake failed because one side's pin check refused the other's key.
  bool not_paired() const;
};
// "{} did not answer within {}", "connecting to {}: {}", "TLS handshake with {} timed out",
// "TLS handshake with {}: {}", "{} sent no certificate", "{}: {}".
std::string to_string(const DialError& e);
// The display text over the source's chain, carrying the DialError.
base::Error to_error(DialError e);

// The far node speaks a peer protocol too old for bench frames.
struct UnsupportedPeer {
  std::string name;
  fleet::NodeId peer;
  std::uint32_t version_max = 0;  // the highest level it speaks
};
std::string to_string(const UnsupportedPeer& e);
base::Error to_error(UnsupportedPeer e);

// The node refused to stream a job's events.
struct AttachRefused {
  tcp::endpoint addr;
  fleet::NodeId by;
  msg::bench::BenchRefusal refusal;
};
std::string to_string(const AttachRefused& e);
base::Error to_error(AttachRefused e);

// One-line debug forms, field by field in declaration order: `Timeout { addr: 10.0.0.2:34334,
// timeout: 5s }`, `AttachRefused { addr: …, by: NodeId(…), refusal: … }`,
// `UnsupportedPeer { name: "gpu", peer: NodeId(…), version_max: 2 }`. A source error shows
// as `Error("…")` with its whole chain.
std::string debug(const DialError& e);
std::string debug(const AttachRefused& e);
std::string debug(const UnsupportedPeer& e);
// A socket address as `10.0.0.2:34334` or `[::1]:34334`.
std::string debug_addr(const tcp::endpoint& addr);
// A duration in seconds when it is one or more (`1.5s`), else in `ms`, `µs` or `ns`, with
// a fraction only as far as needed.
std::string debug_duration(std::chrono::nanoseconds d);

// Pinned TLS to `addr` that any machine pinned here may answer; the stream and the node its
// certificate proves. Nothing is written to the pins.
struct Dialled {
  link::Link stream;
  fleet::NodeId node;
};
runtime::Task<base::Result<Dialled>> dial(identity::PinStore pins, tcp::endpoint addr, const identity::Identity& id,
                                          runtime::Clock& clock, link::Deadlines limits = {});

// Nothing when the peer's level carries bench frames, else an UnsupportedPeer error.
base::Status ensure_bench_capable(const link::PeerIntro& intro, const fleet::NodeId& node);

// One request on a connection of its own: the answering node and its reply, whatever the
// reply's kind (a refusal included).
struct Replied {
  fleet::NodeId node;
  msg::bench::BenchRep rep;
};
runtime::Task<base::Result<Replied>> request(identity::PinStore pins, tcp::endpoint addr,
                                             const identity::Identity& id, const link::SelfIntro& intro,
                                             const msg::bench::BenchReq& req, runtime::SharedClock clock,
                                             Limits limits = {});

// An open attach connection; dropping it closes the connection.
class AttachStream {
 public:
  AttachStream(link::Link link, tcp::endpoint addr, fleet::NodeId node, std::uint64_t from_seq,
               runtime::SharedClock clock, runtime::Clock::duration idle);

  // The next new event, nothing once the job's end has been seen, or a failure (after
  // which the stream is of no further use).
  runtime::Task<base::Result<std::optional<msg::bench_event::BenchEvent>>> next_event();

  const tcp::endpoint& addr() const { return addr_; }
  const fleet::NodeId& node() const { return node_; }
  std::uint64_t last_seq() const { return last_seq_; }
  bool done() const { return done_; }

 private:
  link::Link link_;
  tcp::endpoint addr_;
  fleet::NodeId node_;
  std::uint64_t last_seq_ = 0;
  bool done_ = false;
  runtime::SharedClock clock_;
  runtime::Clock::duration idle_;
};
using BenchStream = AttachStream;

// Dials, introduces, checks the level and asks for the job's events from `from_seq`; waits
// for nothing after that.
runtime::Task<base::Result<AttachStream>> attach(identity::PinStore pins, tcp::endpoint addr,
                                                 const identity::Identity& id, const link::SelfIntro& intro,
                                                 const msg::bench::JobId& job, std::uint64_t from_seq,
                                                 runtime::SharedClock clock, Limits limits = {});

}  // namespace peer::bench
