/*
 * Compiles once the JSON and variant-record code that the header declares apart.
 */
#include "protocol/cluster.hpp"

#include "protocol/json/codec.hpp"

JSON_COMPILED_HERE(cluster::RankAssignment);
JSON_COMPILED_HERE(cluster::PrepareReply);

namespace cluster {

BASE_VARIANT_RECORD_HERE(PrepareReply, v);

}  // namespace cluster
