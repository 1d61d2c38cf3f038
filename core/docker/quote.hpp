#pragma once
// Quoting a word so that a POSIX shell reads it back as that one word.

#include <string>
#include <string_view>

namespace docker::quote {

// Words made only of ASCII letters, digits and `+,-./:=@_` come back unchanged, the
// empty word as '', anything else inside single quotes.
std::string shell_quote(std::string_view text);

}  // namespace docker::quote
