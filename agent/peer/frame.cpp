/*
 * Builds and parses length-prefixed peer frames, holding both directions to one size limit, and
 * instantiates the stream templates for TLS.
 */
#include "agent/peer/frame.hpp"

#include "agent/peer/frame_io.hpp"

#include <fmt/format.h>

namespace peer::wire {

base::Result<std::string> encode_frame(const PeerFrame& frame) {
  std::string out;
  out.reserve(4 + 128);
  // Holds the prefix's place until the body behind it has been serialized and its length is known.
  out.append(4, '\0');
  frame.serialize(out);
  const std::size_t len = out.size() - 4;
  if (len > 0xFFFFFFFFull) return base::fail(base::Error("frame is absurdly large"));
  if (len > kMaxFrameLen) return base::fail(base::Error::format("refusing to send a {}-byte frame", len));
  // Most significant byte first: a 300-byte body gives 00 00 01 2C.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((len >> (24 - 8 * i)) & 0xFF);
  return out;
}

base::Result<std::uint32_t> announced_length(const std::array<std::uint8_t, 4>& p) {
  const std::uint32_t len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  // Refused before `read_frame` sizes any buffer; exactly the limit passes, as does zero, which
  // leaves `decode_body` an empty body.
  if (len > kMaxFrameLen) {
    return base::fail(base::Error::format("peer announced a {}-byte frame; the limit is {}", len, kMaxFrameLen));
  }
  return len;
}

base::Result<PeerFrame> decode_body(std::string_view body) {
  auto frame = PeerFrame::deserialize(body);
  if (!frame) return base::fail(json::to_error(frame.error()).context("decoding a peer frame"));
  return std::move(frame).value();
}

// The explicit template argument selects the template; a plain call would choose this overload and
// recurse.
runtime::Task<base::Result<PeerFrame>> read_frame(TlsStream& s) { return read_frame<TlsStream>(s); }

runtime::Task<base::Status> write_frame(TlsStream& s, const PeerFrame& frame) { return write_frame<TlsStream>(s, frame); }

}  // namespace peer::wire
