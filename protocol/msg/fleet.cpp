/*
 * Holds FleetEvent's compiled JSON code, which serialize reaches through json::write_value;
 * nothing here reads one.
 */
#include "protocol/msg/fleet.hpp"

#include "protocol/json/codec.hpp"

JSON_COMPILED_HERE(msg::fleet::FleetEvent);

namespace msg::fleet {

void FleetEvent::serialize(json::Writer& w) const { json::write_value(w, *this); }

BASE_VARIANT_RECORD_HERE(FleetEvent, v);

}  // namespace msg::fleet
