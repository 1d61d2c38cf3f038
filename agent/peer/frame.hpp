#pragma once
// Frames on a peer stream: a 4-byte big-endian length, then that many bytes of one frame's
// compact JSON, at most 1 MiB either way. The codec knows nothing of which frame follows
// which, and sets no deadline: a caller that must not wait bounds the call itself.
// Reading and writing on the TLS stream are compiled once, in frame.cpp: the TLS layer's
// composed operations cost each unit that instantiated them half a minute of compiling.
// frame_io.hpp has the same for any stream.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "agent/runtime/asio.hpp"
#include "base/result.hpp"
#include "protocol/peer/wire.hpp"

namespace peer::wire {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

inline constexpr std::size_t kMaxFrameLen = 1048576;
// A body's buffer starts at one TLS record's worth and doubles as it fills.
inline constexpr std::size_t kFirstBodyRead = 16384;

// The whole frame as it goes out, length first; or "frame is absurdly large", "refusing to
// send a {}-byte frame" before anything is written.
base::Result<std::string> encode_frame(const PeerFrame& frame);
// The announced length, or "peer announced a {}-byte frame; the limit is {}".
base::Result<std::uint32_t> announced_length(const std::array<std::uint8_t, 4>& prefix);
// One frame from a whole body, under "decoding a peer frame".
base::Result<PeerFrame> decode_body(std::string_view body);

// Reads exactly one frame and nothing beyond it. A stream that ends inside the length (or
// before it) fails as "reading a peer frame length" over "early eof".
runtime::Task<base::Result<PeerFrame>> read_frame(TlsStream& s);

// Writes the frame whole: length and body leave in one buffer, so a small frame travels in
// one TLS record. A stream failure is returned as it is, without context.
runtime::Task<base::Status> write_frame(TlsStream& s, const PeerFrame& frame);

}  // namespace peer::wire
