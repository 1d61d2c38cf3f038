#pragma once
// Table columns of the command reports, padded by characters rather than bytes so that names
// outside ASCII line up with the rest.

#include <cstddef>
#include <string>
#include <string_view>

namespace commands::columns {

// `text` followed by spaces up to `width` characters; a longer text is kept whole.
std::string pad(std::string_view text, std::size_t width);

}  // namespace commands::columns
