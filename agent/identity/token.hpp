#pragma once
// The browser token: the shared secret a web page presents before the agent serves it,
// kept as 64 lower-case hexadecimal digits in `browser.token`.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace token {

inline constexpr const char* kTokenFile = "browser.token";

// 32 bytes of kernel entropy as 64 lower-case hexadecimal digits; fails with
// "reading from the system CSPRNG".
base::Result<std::string> generate();

// The token kept in `dir`, made and stored first when there is no token file. Only a
// missing file leads to a new token: a file that cannot be read, that other accounts can
// reach, or that does not hold 64 characters (white space around them aside) is an error.
base::Result<std::string> load_or_create(const std::filesystem::path& dir);

// Stores a new token in place of the old one, without reading it, and returns it. The file
// is left readable by its owner alone, whatever mode the old one had.
base::Result<std::string> rotate(const std::filesystem::path& dir);

// Whether a page's token is the expected one, in time that does not reveal where they differ.
bool matches(std::string_view expected, std::string_view offered);

}  // namespace token
