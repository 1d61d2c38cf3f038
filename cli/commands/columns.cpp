/*
 * Pads one table cell on the right with blanks.
 */
#include "cli/commands/columns.hpp"

#include "base/text.hpp"

namespace commands::columns {

std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t n = base::text::char_count(text);
  // Without this test the unsigned `width - n` would wrap around for a longer text.
  if (n < width) out.append(width - n, ' ');
  return out;
}

}  // namespace commands::columns
