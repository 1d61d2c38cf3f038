/*
 * Holds the one instantiation of the bench refusal's JSON functions.
 */
#include "protocol/json/bench.hpp"

#include "protocol/json/codec.hpp"

JSON_COMPILED_HERE(msg::bench::BenchRefusal);
