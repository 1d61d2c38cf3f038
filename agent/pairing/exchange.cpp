/*
 * Turns the shared code into a key both machines can prove they hold. `start` yields the message
 * to send, `finish` consumes that state with the peer's message and yields a `Confirmation`, and
 * the two sides then compare hashes over the key, the channel binding and both ids. A wrong code
 * shows up at that comparison.
 */
#include "agent/pairing/exchange.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/text.hpp"

namespace pairing {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The smaller id goes first, so both machines build the same string although each calls its own id
// `mine`.
std::string spake_identity(const fleet::NodeId& a, const fleet::NodeId& b) {
  const bool a_first = a.bytes() <= b.bytes();
  const fleet::NodeId& first = a_first ? a : b;
  const fleet::NodeId& second = a_first ? b : a;
  return first.to_string() + ":" + second.to_string();
}

std::pair<Exchange, spake2::Message> Exchange::start(std::string_view code, const fleet::NodeId& mine,
                                                     const fleet::NodeId& peer, Bytes binding) {
  std::string identity = spake_identity(mine, peer);
  spake2::Message out;
  auto s = spake2::Symmetric::start(bytes_of(code), bytes_of(identity), out);
  return {Exchange(std::move(s), std::move(binding), mine, peer), out};
}

base::Result<Confirmation> Exchange::finish(Exchange exchange, std::span<const std::uint8_t> incoming) {
  Confirmation c(std::move(exchange.binding_), exchange.mine_, exchange.peer_);
  if (auto r = exchange.spake_.finish(incoming, *c.key_); !r) {
    return base::fail(base::Error::format("pairing message was malformed: {}", spake2::name(r.error())));
  }
  return c;
}

// The id order gives each direction its own value: this side sends (mine, peer) and expects (peer,
// mine), so its own value echoed back does not pass while the ids differ.
Mac Confirmation::value(const fleet::NodeId& first, const fleet::NodeId& second) const {
  const std::size_t n = binding_.size();
  // The binding's length is hashed ahead of it, big-endian, so its end is unambiguous; 32 bytes
  // give 00 00 00 20. Both sides must hash identical bytes in identical order.
  const std::uint32_t len = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
  const std::uint8_t len_be[4] = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                  static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  auto label = bytes_of(CONFIRM_LABEL);
  crypto_hash_sha256_update(&st, label.data(), label.size());
  crypto_hash_sha256_update(&st, key_->data.data(), key_->data.size());
  crypto_hash_sha256_update(&st, len_be, sizeof len_be);
  crypto_hash_sha256_update(&st, binding_.data(), binding_.size());
  crypto_hash_sha256_update(&st, first.bytes().data(), first.bytes().size());
  crypto_hash_sha256_update(&st, second.bytes().data(), second.bytes().size());
  Mac out;
  crypto_hash_sha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

Mac Confirmation::mine() const { return value(mine_, peer_); }

base::Status Confirmation::verify(std::span<const std::uint8_t> received) const {
  Mac expected = value(peer_, mine_);
  // A wrong length counts as a mismatch at once and keeps the loop from reading past `received`.
  // Otherwise differences accumulate: 0x5A against 0x5B leaves 1, which later equal bytes cannot
  // clear.
  std::uint8_t diff = received.size() == expected.size() ? 0 : 1;
  if (diff == 0) {
    // Every byte is looked at; no branch depends on where they differ.
    for (std::size_t i = 0; i < expected.size(); ++i) diff |= static_cast<std::uint8_t>(expected[i] ^ received[i]);
  }
  if (diff != 0) {
    return base::fail(base::Error("key confirmation failed: wrong code, or something is relaying this connection"));
  }
  return {};
}

std::string Confirmation::verification_words() const {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  auto label = bytes_of(WORDS_LABEL);
  crypto_hash_sha256_update(&st, label.data(), label.size());
  crypto_hash_sha256_update(&st, key_->data.data(), key_->data.size());
  std::array<std::uint8_t, 32> digest;
  crypto_hash_sha256_final(&st, digest.data());
  // Four digest bytes become eight hex digits: 3f a2 07 c1 reads "3fa2-07c1". Only the label and
  // key are hashed, so equal keys give equal text on both machines.
  std::string hex = base::text::hex_lower(std::span(digest).first(4));
  return hex.substr(0, 4) + "-" + hex.substr(4);
}

}  // namespace pairing
