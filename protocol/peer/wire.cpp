#include "protocol/peer/wire.hpp"

#include "protocol/json/codec.hpp"

JSON_WRITERS_HERE(peer::wire::PeerFrame);

namespace peer::wire {

void PeerFrame::serialize(std::string& out) const {
  // The writer builds in the caller's buffer: one pass, one allocation as it grows.
  json::Writer w(json::Style::Compact, std::move(out));
  json::write_value(w, *this);
  out = w.take();
}

void PeerFrame::fmt(std::string& out) const { json::detail::append_debug(out, *this); }

base::Result<std::size_t, json::Error> peer_frame_variant_from_str(std::string_view tag) {
  return json::detail::variant_by_name(json::detail::decl<PeerFrame>(), tag);
}

std::string_view tag_of(const PeerFrame& f) { return json::detail::decl<PeerFrame>().json_names[f.v.index()]; }

BASE_VARIANT_RECORD_MOVE_HERE(PeerFrame, v);

}  // namespace peer::wire
