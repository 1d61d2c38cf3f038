#pragma once
// The JSON codec in one include: declare a type (describe.hpp), then read it
// (from_text, from_bytes, from_value), write it (to_json, to_pretty_json) and show it
// (debug_string, dbg).

#include "protocol/json/ids.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/debug.hpp"
#include "protocol/json/read.hpp"
#include "protocol/json/write.hpp"
