#include "core/debug.hpp"
// Defines inside another module's namespace: a fault.
namespace yaml {
const char* debug(const Error&) { return ""; }
}
