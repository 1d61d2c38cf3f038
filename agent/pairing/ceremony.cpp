/*
 * Runs one side of a pairing as a state machine that does no reading or sending itself. In each
 * stage the caller sends the frame from own_frame, reads the peer's frame and hands it to judge,
 * which alone moves the stage on. The code and the channel binding go into the key exchange, its
 * result checks the peer's confirmation, and an outcome appears only once the peer's public key
 * has been matched to the expected node id. A failed judgement ends the ceremony for good and
 * drops the key state.
 */
#include "agent/pairing/ceremony.hpp"

#include <fmt/format.h>

#include "agent/identity/hex.hpp"
#include "agent/pairing/code.hpp"
#include "base/text.hpp"
#include "core/discovery.hpp"
#include "core/logs.hpp"
#include "core/secret.hpp"

namespace peer::pair {

namespace {

// A received frame in words: its tag, never its fields (a vitals frame would spill a whole
// health sample into the sentence).
base::Error unexpected(std::string_view wanted, const PeerFrame& received) {
  return base::Error::format("expected {}, got a {} frame", wanted, wire::tag_of(received));
}

}  // namespace

// The reason is text chosen by the other machine, so it is sanitized before it goes into a message
// shown here.
std::string refusal_message(std::string_view reason) {
  return fmt::format("the other node refused: {}", logs::sanitize(reason));
}

std::string still_trusted(const fleet::NodeId& me) {
  return fmt::format(
      "that machine still trusts this one ({}), so it answered as to a paired machine, not as to a pairing. Pair "
      "from that machine instead, or remove this machine there first with `corvanectl peer remove {}` and run this "
      "again.",
      me.short_form(), me.short_form());
}

// The payload lets was_still_trusted recognise this error by type, whatever its wording.
base::Error still_trusted_error(const fleet::NodeId& me) {
  return base::Error(still_trusted(me)).with_payload(StillTrusted{});
}

bool was_still_trusted(const base::Error& e) { return e.find<StillTrusted>() != nullptr; }

PeerFrame::Hello own_hello(const io::env::Environment& env) {
  return own_hello(discovery::local_display_name(env).str());
}

PeerFrame::Hello own_hello(std::string name) {
  PeerFrame::Hello h;
  h.version = PEER_PROTOCOL;
  h.name = std::move(name);
  h.can_launch = true;
  h.os = discovery::local_os();
  // The peer's judge compares `version` alone and for equality; this field plays no part in the
  // ceremony's own check.
  h.version_max = PEER_PROTOCOL_MAX;
  return h;
}

// The code is kept behind a pointer because a string this short is usually stored in place, and
// moving it would leave the digits behind in the old object. Moving the pointer keeps one copy to
// wipe.
Ceremony::Ceremony(const identity::Identity& me, const fleet::NodeId& peer, pairing::Bytes binding,
                   std::string_view code, Role role, PeerFrame::Hello hello)
    : mine_(me.node_id()),
      peer_(peer),
      public_key_hex_(me.public_key_hex()),
      binding_(std::move(binding)),
      code_(std::make_unique<std::string>(code)),
      role_(role),
      hello_(std::move(hello)) {}

Ceremony::~Ceremony() {
  // The pointer is null in a ceremony that has been moved from.
  if (code_) secret::wipe(*code_);
}

// Refuses a badly shaped code before a frame is sent, and without repeating the code in the error.
base::Result<Ceremony> Ceremony::begin(const identity::Identity& me, const fleet::NodeId& peer,
                                       pairing::Bytes binding, std::string_view code, Role role,
                                       PeerFrame::Hello hello) {
  if (!pairing::looks_like_code(code)) return base::fail(base::Error("a pairing code is 8 digits"));
  return Ceremony(me, peer, std::move(binding), code, role, std::move(hello));
}

// Notes that this side has sent, which judge requires, but leaves the stage as it is.
PeerFrame Ceremony::own_frame() {
  sent_ = true;
  switch (stage_) {
    case Stage::Introduction:
      return PeerFrame{hello_};
    case Stage::Exchange: {
      // Started once: asked again, the same message goes out.
      if (!exchange_) {
        // Starting uses up the binding, and the code is wiped straight after, so the exchange
        // cannot be started again from these members.
        auto [exchange, message] = pairing::Exchange::start(*code_, mine_, peer_, std::move(binding_));
        secret::wipe(*code_);
        exchange_.emplace(std::move(exchange));
        message_hex_ = base::text::hex_lower(message);
      }
      // The role decides only the type of frame; the message inside is the same.
      if (role_ == Role::Initiator) return PeerFrame{PeerFrame::PairStart{message_hex_}};
      return PeerFrame{PeerFrame::PairAnswer{message_hex_}};
    }
    case Stage::Confirmation:
      // `confirmation_` is set here, because judge fills it before it enters this stage.
      return PeerFrame{PeerFrame::PairConfirm{base::text::hex_lower(confirmation_->mine())}};
    case Stage::Acceptance:
    case Stage::Done:
      break;
  }
  return PeerFrame{PeerFrame::PairAccepted{public_key_hex_}};
}

// Leaves the parting frame empty; a caller that wants the peer told adds one to the returned
// verdict.
Verdict Ceremony::fail(base::Error e) {
  stage_ = Stage::Done;
  exchange_.reset();
  confirmation_.reset();
  return Verdict{base::fail(std::move(e)), std::nullopt};
}

// For a read that failed, when there is no frame to judge. If the peer's hello was vouched and the
// exchange gets no answer, the peer took this machine for a paired one, and that explains more
// than the read error. The stage does not change.
base::Error Ceremony::read_failed(base::Error error) const {
  if (answered_as_paired_ && stage_ == Stage::Exchange) return still_trusted_error(mine_);
  return error;
}

Verdict Ceremony::judge(const PeerFrame& received) {
  // A finished ceremony is let through, so that it gets the "already over" error at the end
  // instead of this one.
  if (!sent_ && stage_ != Stage::Done) {
    return fail(base::Error("the pairing ceremony judged a frame before sending its own"));
  }
  // One send covers one received frame, so own_frame must be called again before the next
  // judgement.
  sent_ = false;
  const auto* refused = std::get_if<PeerFrame::PairRefused>(&received.v);
  switch (stage_) {
    case Stage::Introduction: {
      const auto* hello = std::get_if<PeerFrame::Hello>(&received.v);
      if (!hello) return fail(unexpected("a hello", received));
      // The versions must be equal; no common version is looked for.
      if (hello->version != PEER_PROTOCOL) {
        return fail(base::Error::format("this node speaks peer protocol {}, the other speaks {}", PEER_PROTOCOL,
                                        hello->version));
      }
      peer_name_ = hello->name;
      // Not a failure yet: the flag only gives a meaning to a missing or unexpected answer in the
      // next stage.
      answered_as_paired_ = hello->vouched.has_value();
      stage_ = Stage::Exchange;
      return {};
    }
    case Stage::Exchange: {
      const std::string* message = nullptr;
      if (const auto* s = std::get_if<PeerFrame::PairStart>(&received.v)) message = &s->message;
      if (const auto* a = std::get_if<PeerFrame::PairAnswer>(&received.v)) message = &a->message;
      // Tested before the still-trusted case, so that a reason given by the peer is the one
      // reported.
      if (refused) return fail(base::Error(refusal_message(refused->reason)));
      // A vitals frame in place of a pairing message counts as a sign of an existing pairing, even
      // when the hello was not vouched.
      if (!message && (answered_as_paired_ || std::holds_alternative<PeerFrame::Vitals>(received.v)))
        return fail(still_trusted_error(mine_));
      if (!message) return fail(unexpected("a pairing message", received));
      auto bytes = identity::hex::decode(*message);
      if (!bytes) return fail(std::move(bytes).error().context("peer sent a malformed pairing message"));
      // The exchange is present because own_frame must have run in this stage for `sent_` to be
      // set. It is used up whether or not finishing succeeds, so a second message cannot be tried
      // against it.
      auto confirmation = pairing::Exchange::finish(std::move(*exchange_), *bytes);
      exchange_.reset();
      if (!confirmation) return fail(std::move(confirmation).error());
      confirmation_.emplace(std::move(confirmation).value());
      stage_ = Stage::Confirmation;
      return {};
    }
    case Stage::Confirmation: {
      if (refused) return fail(base::Error(refusal_message(refused->reason)));
      const auto* confirm = std::get_if<PeerFrame::PairConfirm>(&received.v);
      if (!confirm) return fail(unexpected("key confirmation", received));
      // A value that is not hex counts as empty, which the length test then refuses.
      auto mac = identity::hex::decode(confirm->mac);
      auto checked = confirmation_->verify(mac ? std::span<const std::uint8_t>(*mac) : std::span<const std::uint8_t>());
      if (!checked) {
        // Of the failures here, only this one carries a parting frame, which tells the peer that
        // its confirmation was refused.
        Verdict v = fail(std::move(checked).error());
        v.parting = PeerFrame{PeerFrame::PairRefused{std::string(kConfirmationRefused)}};
        return v;
      }
      stage_ = Stage::Acceptance;
      return {};
    }
    case Stage::Acceptance: {
      if (refused) return fail(base::Error(refusal_message(refused->reason)));
      const auto* accepted = std::get_if<PeerFrame::PairAccepted>(&received.v);
      if (!accepted) return fail(unexpected("an acceptance", received));
      // Without this match, the peer could have a key pinned other than the one its node id stands
      // for.
      if (auto ok = identity::verify_key_matches(peer_, accepted->public_key); !ok) {
        return fail(std::move(ok).error().context("the key offered for pinning is not the key that authenticated"));
      }
      // The verification words must be taken before the confirmation is dropped on the next line.
      PairingOutcome out{accepted->public_key, std::move(peer_name_), confirmation_->verification_words(), peer_};
      confirmation_.reset();
      stage_ = Stage::Done;
      return Verdict{std::optional<PairingOutcome>(std::move(out)), std::nullopt};
    }
    case Stage::Done:
      break;
  }
  return fail(base::Error("the pairing ceremony is already over"));
}

}  // namespace peer::pair
