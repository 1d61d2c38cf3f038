/*
 * Holds the one instantiation of the vouched peer's JSON functions.
 */
#include "protocol/fleet/vouch.hpp"

#include "protocol/json/codec.hpp"

JSON_COMPILED_HERE(fleet::vouch::VouchedPeer);
