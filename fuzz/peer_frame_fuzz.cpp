// A peer frame body is the first thing a peer's bytes become after the TLS handshake:
// whatever the bytes, reading gives a frame or an error; a frame read writes out and reads
// back to the same text, and shows its diagnostic form on one line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/peer/wire.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = peer::wire::PeerFrame::deserialize(text);
  if (!f) return 0;
  std::string out;
  f->serialize(out);
  auto back = peer::wire::PeerFrame::deserialize(out);
  check(back.ok() && *back == *f);
  std::string again;
  back->serialize(again);
  check(again == out);
  std::string shown;
  f->fmt(shown);
  check(shown.find('\n') == std::string::npos);
  return 0;
}
