#pragma once
// SYNs a listening IPv4 socket never answers. Turning a connection away after the kernel has
// completed it costs an accept, a close and the reset's delivery: from a host that reopens each
// connection the moment it is closed, that is a core's worth of work, and the accept queue it
// keeps full drops a wanted caller's SYN with its own. A SYN dropped by the socket's filter
// costs the kernel a lookup and the caller a retransmission a second later.
//
// Only bare SYNs are looked at: a connection already made (its socket inherits the filter)
// and the last step of a handshake under way pass, whatever the list says by then.

#include <cstddef>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "agent/runtime/asio.hpp"

namespace runtime {

struct SynDrops {
  // Each a /24 (its host part is ignored); the first kMostDropped are taken.
  std::vector<asio::ip::address_v4> prefixes;
  // Addresses within them still answered; the first kMostExcepted are taken.
  std::vector<asio::ip::address_v4> except;
};

// As many as one program of the kernel's classic filters holds with room to spare.
inline constexpr std::size_t kMostDropped = 1024;
inline constexpr std::size_t kMostExcepted = 256;

// Replaces what `acceptor` drops with `drops`; with no prefixes it drops nothing. The error of
// a failure, or none.
boost::system::error_code drop_syns(asio::ip::tcp::acceptor& acceptor, const SynDrops& drops);

}  // namespace runtime
