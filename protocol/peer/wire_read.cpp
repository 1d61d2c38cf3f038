/*
 * Turns JSON text into a PeerFrame, or returns the json::Error when decoding fails.
 */
#include "protocol/peer/wire.hpp"

#include "protocol/json/codec.hpp"

JSON_READERS_HERE(peer::wire::PeerFrame);

namespace peer::wire {

base::Result<PeerFrame, json::Error> PeerFrame::deserialize(std::string_view text) {
  return json::from_text<PeerFrame>(text);
}

}  // namespace peer::wire
