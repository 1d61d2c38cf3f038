#pragma once
// The pairing ceremony after the TLS handshake, as the frames each side sends and how it
// judges the frames it receives: introduction, exchange, confirmation, acceptance. In every
// stage the initiator (the side that typed the code and dialled) sends first and the
// responder (the side that holds the code) reads first; either side judges what it received
// only once its own frame of that stage is out, so a side whose peer misbehaves still
// answers the current stage before it gives up. The transport drives this; nothing here
// reads or writes a connection.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/identity/identity.hpp"
#include "agent/pairing/exchange.hpp"
#include "base/result.hpp"
#include "core/io/env.hpp"
#include "protocol/fleet.hpp"
#include "protocol/peer/wire.hpp"

namespace peer::pair {

using wire::PeerFrame;

inline constexpr std::uint32_t PEER_PROTOCOL = 1;
inline constexpr std::uint32_t PEER_PROTOCOL_MAX = 3;
// The reason of the only refusal a ceremony sends.
inline constexpr std::string_view kConfirmationRefused = "key confirmation failed";

enum class Role { Initiator, Responder };

// A completed ceremony. `name` is the peer's hello name as sent: whoever shows or pins it
// cleans it first. `node` comes from the certificate, never from a frame.
struct PairingOutcome {
  std::string public_key;
  std::string name;
  std::string words;
  fleet::NodeId node;
};

// "the other node refused: {}" over the reason made safe for a terminal.
std::string refusal_message(std::string_view reason);

// The pairing was answered by a machine that still holds this one's pin (`me`): its agent
// introduced itself as to a paired machine and sent vitals where a pairing message belongs.
std::string still_trusted(const fleet::NodeId& me);
// The marker the error in those words carries through any context added above it: the code
// was never taken, so whoever explains the failure must not blame the code.
struct StillTrusted {};
inline const char* debug(const StillTrusted&) { return "StillTrusted"; }
base::Error still_trusted_error(const fleet::NodeId& me);
bool was_still_trusted(const base::Error& e);

// The hello every pairing sends, in both roles: this machine's cleaned host name and
// operating system, able to launch, no accelerator, no addresses, no vouched list.
PeerFrame::Hello own_hello(const io::env::Environment& env);
// The same with the display name already cleaned (the agent knows its own).
PeerFrame::Hello own_hello(std::string name);

// What judging a received frame decided.
struct Verdict {
  // Absent while stages remain; the outcome after the acceptance stage; the error that
  // ends the ceremony.
  base::Result<std::optional<PairingOutcome>> result = std::optional<PairingOutcome>{};
  // A frame to send before ending with the error (a refusal after a failed confirmation);
  // a failure to send it is ignored.
  std::optional<PeerFrame> parting;
};

class Ceremony {
 public:
  enum class Stage { Introduction, Exchange, Confirmation, Acceptance, Done };

  // Fails with "a pairing code is 8 digits" before anything is sent. `peer` is the id the
  // peer's certificate yields; `binding` the channel binding of this connection.
  static base::Result<Ceremony> begin(const identity::Identity& me, const fleet::NodeId& peer,
                                      pairing::Bytes binding, std::string_view code, Role role,
                                      PeerFrame::Hello hello);

  Role role() const { return role_; }
  Stage stage() const { return stage_; }
  // This side's frame of the current stage; called once per stage, before `judge`.
  PeerFrame own_frame();
  // Judges the peer's frame of the current stage and moves on. After a failure the
  // ceremony is over: no later stage may be attempted.
  Verdict judge(const PeerFrame& received);
  // What a failed read means to a person: the plain words of `still_trusted` when the peer
  // introduced itself as it does to a paired machine, else `error` unchanged.
  base::Error read_failed(base::Error error) const;

  Ceremony(Ceremony&&) noexcept = default;
  Ceremony& operator=(Ceremony&&) noexcept = default;
  ~Ceremony();

 private:
  Ceremony(const identity::Identity& me, const fleet::NodeId& peer, pairing::Bytes binding, std::string_view code,
           Role role, PeerFrame::Hello hello);
  Verdict fail(base::Error e);

  fleet::NodeId mine_, peer_;
  std::string public_key_hex_;
  pairing::Bytes binding_;
  // Held apart so that moving the ceremony leaves no copy behind; wiped once the exchange
  // has taken it.
  std::unique_ptr<std::string> code_;
  Role role_;
  PeerFrame::Hello hello_;
  Stage stage_ = Stage::Introduction;
  bool sent_ = false;  // this side's frame of the current stage is out
  std::string peer_name_;
  // The peer's hello carried a vouched list: it took this machine for one it has pinned.
  bool answered_as_paired_ = false;
  std::optional<pairing::Exchange> exchange_;
  std::string message_hex_;
  std::optional<pairing::Confirmation> confirmation_;
};

}  // namespace peer::pair
