#pragma once
// Declares a function beside the type it shows, in a module it includes: passes.
#include "core/yaml.hpp"
namespace recipe::raw {
struct Raw;
}
namespace yaml {
const char* debug(const Error& e);
}
