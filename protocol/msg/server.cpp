#include "protocol/msg/server.hpp"

#include "protocol/json/codec.hpp"

namespace msg::server {

void ServerMsg::serialize(std::string& out) const { out += json::to_json(*this); }

}  // namespace msg::server
