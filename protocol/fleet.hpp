#pragma once
// Who a node is and what it is called: the identity every message carries, the human name
// shown beside it, and the network addresses a node reports with the class of their links.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/result.hpp"

namespace fleet {

struct NodeIdError {
  enum class Kind { Length, NotHex };
  Kind kind;
  // Length: the length of the refused text in bytes; NotHex: the zero-based position of
  // the first byte that is not a hexadecimal digit.
  std::size_t value;
  friend bool operator==(const NodeIdError&, const NodeIdError&) = default;
};
std::string to_string(const NodeIdError& e);
base::Error to_error(const NodeIdError& e);
// "Length(63)", "NotHex(10)".
std::string debug(const NodeIdError& e);

// The SHA-256 of a node's public key. Its text form is 64 lower-case hex digits.
class NodeId {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  // Accepts upper- and lower-case hex; the length is counted in bytes.
  static base::Result<NodeId, NodeIdError> parse(std::string_view text);
  static base::Result<NodeId, NodeIdError> try_from(std::string text) { return parse(text); }
  // From the digest itself, for the identity code that computes it.
  static NodeId from_bytes(const Bytes& bytes) { return NodeId(bytes); }

  const Bytes& bytes() const { return bytes_; }
  std::string to_string() const;
  // The form shown to people: the first 16 digits in four groups joined by '-'
  // ("0123-4567-89ab-cdef"). (`short` itself is a keyword here.)
  std::string short_form() const;

  friend bool operator==(const NodeId&, const NodeId&) = default;
  friend auto operator<=>(const NodeId&, const NodeId&) = default;

 private:
  explicit NodeId(const Bytes& bytes) : bytes_(bytes) {}
  Bytes bytes_;
};
// "NodeId([b0, b1, …])": the 32 bytes in decimal, never hex.
std::string debug(const NodeId& id);

// A node's human name, made safe to show: never empty, at most 63 characters, no control
// or bidirectional formatting characters, no white space at either end. Any offered text is accepted.
class DisplayName {
 public:
  static constexpr std::size_t kMaxChars = 63;

  DisplayName() : text_("unnamed") {}
  explicit DisplayName(std::string_view offered);
  static DisplayName from(std::string_view offered) { return DisplayName(offered); }

  const std::string& str() const { return text_; }
  const std::string& to_string() const { return text_; }

  friend bool operator==(const DisplayName&, const DisplayName&) = default;

 private:
  std::string text_;
};
// "DisplayName(\"…\")" with the text in its quoted debug form.
std::string debug(const DisplayName& name);

// The class of the link behind an address, in declaration order.
enum class LinkClass { Roce, InfiniBand, Ethernet, Wireless, Virtual, Loopback, Unverified };

// One network address of a node as the node reported it.
struct NodeAddress {
  std::string iface;
  std::string addr;
  std::uint8_t prefix_len = 0;
  LinkClass class_ = LinkClass::Unverified;  // `class` on the wire
  std::optional<std::uint32_t> speed_mbps;
  bool rdma = false;
  friend bool operator==(const NodeAddress&, const NodeAddress&) = default;
};

}  // namespace fleet

template <>
struct fmt::formatter<fleet::NodeId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const fleet::NodeId& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<fleet::DisplayName> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const fleet::DisplayName& name, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(name.str(), ctx);
  }
};

template <>
struct fmt::formatter<fleet::NodeIdError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const fleet::NodeIdError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(fleet::to_string(e), ctx);
  }
};
