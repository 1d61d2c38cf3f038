/*
 * Filters untrusted text one decoded character at a time, skipping whole escape sequences and
 * single control characters, and cutting what is too long. The multi-line form runs the same
 * filter on each line separately and puts the line feeds back.
 */
#include "core/logs.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace logs {

namespace {

constexpr char32_t kEsc = 0x1b;
constexpr char32_t kBel = 0x07;

bool ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

}  // namespace

bool is_dropped(char32_t c) {
  return (c <= 0x1f && c != U'\t') || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxChars));
  std::size_t kept = 0;
  auto next = [&text]() {
    base::text::Decoded d = base::text::decode_next(text);
    text.remove_prefix(d.len);
    return d.cp;
  };
  while (!text.empty()) {
    const base::text::Decoded d = base::text::decode_next(text);
    const std::string_view bytes = text.substr(0, d.len);
    text.remove_prefix(d.len);
    const char32_t c = d.cp;
    if (c == kEsc) {
      if (text.empty()) break;
      // The character after ESC is consumed whatever it is, so a two-character sequence such as
      // ESC c vanishes whole.
      char32_t kind = next();
      if (kind == U'[') {
        // A control sequence ends at its first letter; unterminated, it swallows the rest.
        while (!text.empty() && !ascii_letter(next())) {
        }
      } else if (kind == U']') {
        // An operating-system command ends at BEL or ESC; the ESC is consumed with it.
        while (!text.empty()) {
          char32_t t = next();
          if (t == kBel || t == kEsc) break;
        }
      }
      continue;
    }
    if (is_dropped(c)) continue;
    if (d.valid)
      out.append(bytes);
    else
      base::text::append_utf8(out, c);
    // The count is of kept characters, not bytes or dropped ones. The mark is added on reaching
    // the limit, even if nothing follows.
    if (++kept == kMaxChars) {
      out += "\u2026";
      break;
    }
  }
  return out;
}

std::string sanitize_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Testing for the end after the append keeps a final line feed. The length limit and an
  // unterminated escape sequence each affect only their own line.
  for (;;) {
    std::size_t nl = text.find('\n');
    out += sanitize(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace logs
