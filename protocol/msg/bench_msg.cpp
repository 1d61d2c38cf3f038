/*
 * Holds the one compiled JSON codec of the bench request and reply, and the out-of-line variant
 * members that the header declares for both.
 */
#include "protocol/msg/bench_msg.hpp"

#include "protocol/json/codec.hpp"

JSON_COMPILED_HERE(msg::bench::BenchReq);
JSON_COMPILED_HERE(msg::bench::BenchRep);

namespace msg::bench {

void BenchReq::serialize(json::Writer& w) const { json::write_value(w, *this); }
base::Result<BenchReq, json::Error> BenchReq::deserialize(const json::Value& v) {
  return json::from_value<BenchReq>(v);
}
void BenchReq::fmt(std::string& out) const { out += json::debug_string(*this); }

void BenchRep::serialize(json::Writer& w) const { json::write_value(w, *this); }
base::Result<BenchRep, json::Error> BenchRep::deserialize(const json::Value& v) {
  return json::from_value<BenchRep>(v);
}
void BenchRep::fmt(std::string& out) const { out += json::debug_string(*this); }

BASE_VARIANT_RECORD_HERE(BenchReq, v);

// BenchRep cannot be copied, since its NodeInfo owns a unique_ptr; hence the MOVE form, here and
// in the header alike.
BASE_VARIANT_RECORD_MOVE_HERE(BenchRep, v);

}  // namespace msg::bench
