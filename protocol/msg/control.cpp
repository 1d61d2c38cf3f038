/*
 * Holds the compiled JSON codec of launch-control requests and replies, and the check that matches
 * a reply to its request.
 */
#include "protocol/msg/control.hpp"

#include "protocol/json/codec.hpp"

JSON_COMPILED_HERE(msg::control::ControlReq);
JSON_COMPILED_HERE(msg::control::ControlRep);

namespace msg::control {

void ControlReq::serialize(json::Writer& w) const { json::write_value(w, *this); }

base::Result<ControlReq, json::Error> ControlReq::deserialize(const json::Value& v) {
  return json::from_value<ControlReq>(v);
}

void ControlReq::fmt(std::string& out) const { out += json::debug_string(*this); }

// Compares positions, not types: Stop is index 3, so Stopped, also 3, answers it and Started, 2,
// does not. Refused is index 7, which no request has, so it needs its own test.
bool ControlRep::answers(const ControlReq& req) const {
  return std::holds_alternative<Refused>(v) || v.index() == req.v.index();
}

void ControlRep::serialize(json::Writer& w) const { json::write_value(w, *this); }

base::Result<ControlRep, json::Error> ControlRep::deserialize(const json::Value& v) {
  return json::from_value<ControlRep>(v);
}

void ControlRep::fmt(std::string& out) const { out += json::debug_string(*this); }

BASE_VARIANT_RECORD_HERE(ControlReq, v);

BASE_VARIANT_RECORD_HERE(ControlRep, v);

}  // namespace msg::control
