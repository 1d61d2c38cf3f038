/*
 * Defines the empty struct that core/debug.hpp declares ahead by name.
 */
#pragma once
namespace recipe::raw {
struct Raw {};
}
