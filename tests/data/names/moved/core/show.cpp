#include "core/yaml.hpp"
// Includes the module, and so may declare its functions, but defines one inside its
// namespace: a fault.
namespace yaml {
const char* show(const Error&) { return ""; }
}
