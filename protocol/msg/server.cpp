#include "protocol/msg/server.hpp"

#include "protocol/json/codec.hpp"

namespace msg::server {

void ServerMsg::serialize(std::string& out) const {
  // The writer builds in the caller's buffer, so a buffer sized beforehand is used as it
  // is: a fleet's listing is hundreds of kilobytes, copied at every doubling otherwise.
  json::Writer w(json::Style::Compact, std::move(out));
  json::write_value(w, *this);
  out = w.take();
}

BASE_VARIANT_RECORD_HERE(ServerMsg, v);

}  // namespace msg::server
