#pragma once
// The cryptographic steps of pairing: a SPAKE2 exchange keyed by the pairing code and bound
// to both machines' ids, then a confirmation value that also covers the TLS channel
// binding, and the verification words both people compare.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/pairing/spake2.hpp"
#include "base/result.hpp"
#include "protocol/fleet.hpp"

namespace pairing {

// Fixed labels: every machine that must pair with another uses these very bytes.
inline constexpr std::string_view BINDING_LABEL = "EXPORTER-corvanectl-pairing-binding-1";
inline constexpr std::string_view CONFIRM_LABEL = "corvanectl-pairing-confirm-v01";
inline constexpr std::string_view WORDS_LABEL = "corvanectl-pairing-words-1";
static_assert(BINDING_LABEL.size() == 37 && CONFIRM_LABEL.size() == 30 && WORDS_LABEL.size() == 26);

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 32>;

// The shared key of a finished exchange, with what the confirmation binds to it. The key
// is wiped when this goes away; the binding and the ids are not secret.
class Confirmation {
 public:
  // This side's confirmation value: this machine's id first.
  Mac mine() const;
  // Checks the peer's value (its id first) in constant time. Fails with "key confirmation
  // failed: wrong code, or something is relaying this connection", also for a value that
  // is not 32 bytes.
  base::Status verify(std::span<const std::uint8_t> received) const;
  // "1a2b-3c4d": the first four bytes of a hash of the key.
  std::string verification_words() const;

 private:
  friend class Exchange;
  Confirmation(Bytes binding, fleet::NodeId mine, fleet::NodeId peer)
      : binding_(std::move(binding)), mine_(mine), peer_(peer) {}
  Mac value(const fleet::NodeId& first, const fleet::NodeId& second) const;

  std::unique_ptr<spake2::Key> key_ = std::make_unique<spake2::Key>();
  Bytes binding_;
  fleet::NodeId mine_, peer_;
};

// One side's exchange between sending its message and reading the peer's.
class Exchange {
 public:
  // The SPAKE2 identity is "{lower id}:{higher id}" in hex, so both sides build the same
  // one whatever their role. The outgoing message is the side byte and the element.
  static std::pair<Exchange, spake2::Message> start(std::string_view code, const fleet::NodeId& mine,
                                                    const fleet::NodeId& peer, Bytes binding);
  // Fails with "pairing message was malformed: {fault}" for a message SPAKE2 refuses.
  static base::Result<Confirmation> finish(Exchange exchange, std::span<const std::uint8_t> incoming);

 private:
  Exchange(spake2::Symmetric s, Bytes binding, fleet::NodeId mine, fleet::NodeId peer)
      : spake_(std::move(s)), binding_(std::move(binding)), mine_(mine), peer_(peer) {}
  spake2::Symmetric spake_;
  Bytes binding_;
  fleet::NodeId mine_, peer_;
};

// The SPAKE2 identity of two machines: the same text on both.
std::string spake_identity(const fleet::NodeId& a, const fleet::NodeId& b);

}  // namespace pairing
