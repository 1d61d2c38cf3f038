#pragma once
// UTF-8 handling, Unicode white space and the quoted debug forms of text and characters.
// Every module that validates, trims, counts or quotes text goes through here, so the
// rules (which bytes are invalid, what counts as white space or as printable) are the
// same everywhere.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base::text {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One step of decoding: the code point at the start of a text and the bytes it used.
// An invalid sequence decodes as U+FFFD over its maximal subpart (the longest prefix
// that could still have begun a valid sequence, at least one byte), which is how
// lossy decoders agree to count replacements.
struct Decoded {
  char32_t cp = 0;
  std::size_t len = 0;  // 0 only for an empty text
  bool valid = false;
};
Decoded decode_next(std::string_view s);

// Appends the UTF-8 encoding of `cp`; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t cp);
std::string encode(char32_t cp);

bool is_valid_utf8(std::string_view s);
// Each invalid sequence (maximal subpart) becomes one U+FFFD.
std::string from_utf8_lossy(std::string_view s);

// Calls f(char32_t) for each code point, invalid sequences as U+FFFD.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  while (!s.empty()) {
    Decoded d = decode_next(s);
    f(d.cp);
    s.remove_prefix(d.len);
  }
}

// Calls f(line) for each "\n"-separated line of a tool's output, without its line feed and one
// carriage return before it (output written for Windows consoles); a final line feed starts no
// empty last line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
}

// Code points; an invalid sequence counts as the one U+FFFD it decodes to.
std::size_t char_count(std::string_view s);

// Unicode White_Space property.
bool is_white_space(char32_t c);
// General category Cc: U+0000–U+001F and U+007F–U+009F.
bool is_control(char32_t c);
// Shown as itself in a debug form: not a control, format, separator (other than the
// blank), surrogate, private-use or unassigned code point.
bool is_printable(char32_t c);
// Grapheme_Extend: marks that attach to the preceding character.
bool is_grapheme_extend(char32_t c);
// Alphabetic, or a number of any kind (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// Trim Unicode White_Space from both ends, the start or the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full Unicode lower-casing: every character's lower-case mapping, with the dotted
// capital I becoming i and a combining dot, and a capital sigma at the end of a word
// becoming the final form.
std::string to_lowercase(std::string_view s);

// The double-quoted debug form of a text: backslash escapes for the backslash, the double
// quote, \n, \r, \t and NUL (\0); \u{hex} for characters that are not printable or that
// extend a grapheme; everything else unchanged. The single quote is not escaped.
// Invalid UTF-8 shows as U+FFFD.
std::string debug_str(std::string_view s);
void append_debug_str(std::string& out, std::string_view s);

// The single-quoted debug form of a character: as debug_str, but the single quote is
// escaped and the double quote is not.
std::string debug_char(char32_t c);
void append_debug_char(std::string& out, char32_t c);

// A whole text read as an unsigned decimal number no larger than `max`: ASCII digits with
// an optional leading "+"; anything else, no digits or a value past `max` is nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view s,
                                            std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
inline std::optional<std::uint32_t> parse_u32(std::string_view s) {
  auto v = parse_unsigned(s, std::numeric_limits<std::uint32_t>::max());
  return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
}
// Hexadecimal: the value of one digit of either case (-1 for any other byte), and bytes
// written as two lower-case digits each.
int hex_digit_value(char c);
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace base::text
