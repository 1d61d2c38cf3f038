#include "core/docker/quote.hpp"

namespace docker::quote {

namespace {

bool is_plain(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '+': case ',': case '-': case '.': case '/': case ':': case '=': case '@': case '_':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string shell_quote(std::string_view text) {
  if (text.empty()) return "''";
  bool plain = true;
  for (char c : text) plain = plain && is_plain(c);
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // Nothing is special inside single quotes except the quote itself, which is closed,
    // given in double quotes, and reopened.
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace docker::quote
