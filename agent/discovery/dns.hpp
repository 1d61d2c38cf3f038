#pragma once
// The DNS message format as multicast DNS uses it: the header, questions and resource records
// with the record types service discovery needs (A, AAAA, PTR, SRV, TXT), any other type kept
// as opaque bytes. Pure: bytes in, records out, and back. A packet from the network is
// hostile until decoded: every length is checked against what is left, compression pointers
// must point backwards, and names are bounded, so no input can crash, loop or balloon.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace discovery::dns {

// The largest packet either side handles (a jumbo Ethernet frame's payload).
inline constexpr std::size_t kMaxPacket = 9000;
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;  // in wire form, the final zero included
// What reading one packet may cost: its entries (questions and records), and the steps of
// all its names (labels read and pointers followed). The announcement of a machine with 120
// addresses takes about five steps an entry; a packet beyond either is refused as soon as
// it passes it, so that hostile names cost a bounded amount of work.
inline constexpr std::size_t kMaxEntries = 128;
inline constexpr std::size_t kMaxNameSteps = 8 * kMaxEntries;

namespace type {
inline constexpr std::uint16_t A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, NSEC = 47, ANY = 255;
}
inline constexpr std::uint16_t kClassIn = 1;
// The top bit of a question's class asks for a unicast reply; of a record's, flushes caches.
inline constexpr std::uint16_t kTopBit = 0x8000;
inline constexpr std::uint16_t kFlagResponse = 0x8000, kFlagAuthoritative = 0x0400;

// A domain name as its labels, each raw bytes (an instance label may hold dots and spaces).
// Compared without regard to ASCII case.
struct Name {
  std::vector<std::string> labels;
  // From dotted text ("_x._tcp.local."); a final dot is optional. Not for labels with dots.
  static Name parse(std::string_view dotted);
  // Dotted, with a final dot, dots and backslashes inside labels escaped.
  std::string text() const;
  Name prepend(std::string label) const;
  bool operator==(const Name& other) const;  // ASCII case-insensitive
};

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the unicast-response bit
  bool unicast_response = false;
  bool operator==(const Question&) const = default;
};

struct Srv {
  std::uint16_t priority = 0, weight = 0, port = 0;
  Name target;
  bool operator==(const Srv&) const = default;
};
struct Ptr {
  Name target;
  bool operator==(const Ptr&) const = default;
};
// The character strings of a TXT record, raw bytes, each at most 255.
struct Txt {
  std::vector<std::string> strings;
  bool operator==(const Txt&) const = default;
};
using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;
struct Opaque {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Opaque&) const = default;
};
using RData = std::variant<V4, V6, Ptr, Srv, Txt, Opaque>;

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the cache-flush bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  RData data;
  bool operator==(const Record&) const = default;
  // Same name, type, class and data: the same record whatever its TTL.
  bool same_rdata(const Record& other) const;
};

// Whether the data has the form its type calls for (as every decoded record's has).
bool data_fits_type(const Record& r);

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;
  bool is_response() const { return (flags & kFlagResponse) != 0; }
  bool operator==(const Message&) const = default;
};

// The wire form, names compressed. Fails when a label, name or TXT string is too long, the
// packet would exceed kMaxPacket, or its names would take decode more than kMaxNameSteps
// steps (each pointer is a step: a message decoded from a packet that spelled its names out
// may not fit once compressed).
base::Result<std::vector<std::uint8_t>> encode(const Message& m);

// Reads a packet; any malformation (truncation, a pointer that loops, points forwards or
// points at another pointer, a name or label out of bounds, a record whose data does not
// fill its length, more than kMaxPacket bytes, kMaxEntries entries or kMaxNameSteps name
// steps) is an error naming it. Bytes after the last record are ignored.
base::Result<Message> decode(std::span<const std::uint8_t> packet);

}  // namespace discovery::dns
