/*
 * Compiles the JSON code of the two records fleet.hpp sets apart.
 */
#include "protocol/json/fleet.hpp"

#include "protocol/json/codec.hpp"

JSON_COMPILED_HERE(fleet::NodeAddress);
JSON_COMPILED_HERE(fleet::node::NodeVitals);
