/*
 * Decodes, checks, classifies, quotes and lower-cases UTF-8 text. Nearly everything that walks a
 * text relies on decode_next, which uses at least one byte of any non-empty input, so loops that
 * remove its length always end. Character classes are looked up by binary search in generated
 * tables, with ASCII mostly answered by direct comparison first. The quoting functions pass each
 * code point through append_escaped, which consults those classes. No state is kept between calls.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace base::text {

namespace {

struct Range {
  char32_t first, last;
};
struct CaseMap {
  char32_t from, to;
};

// Constant tables generated at build time from the system's Unicode data (see
// tools/gen_unicode_tables.cpp): kNotPrintable, kGraphemeExtend, kWhiteSpace, kAlphanumeric,
// kCased, kCaseIgnorable and the lower-case pairs kLower.
#include "base/unicode_tables.inc"

// Finds the first range starting after c; only the range before it can hold c. This needs a table
// sorted by first, with no overlaps.
template <std::size_t N>
bool in_table(const Range (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(table)) return false;
  --it;
  return c <= it->last;
}

// One-to-one lower-casing. kLower must be sorted by from, and a character without an entry is
// returned unchanged.
char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto it = std::lower_bound(std::begin(kLower), std::end(kLower), c,
                             [](const CaseMap& m, char32_t v) { return m.from < v; });
  return it != std::end(kLower) && it->from == c ? it->to : c;
}

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

constexpr char kHex[] = "0123456789abcdef";

// Digits come out lowest first, so they are buffered and written backwards. The do loop gives zero
// one digit, and eight places hold any 32-bit value.
void append_hex_escape(std::string& out, char32_t c) {
  out += "\\u{";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[c & 0xF];
    c >>= 4;
  } while (c);
  while (n) out += buf[--n];
  out += '}';
}

enum class Quote { Double, Single };

void append_escaped(std::string& out, char32_t c, Quote q) {
  switch (c) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    case U'"':
      out += q == Quote::Double ? "\\\"" : "\"";
      return;
    case U'\'':
      out += q == Quote::Single ? "\\'" : "'";
      return;
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else if (is_grapheme_extend(c) || !is_printable(c)) {
    append_hex_escape(out, c);
  } else {
    append_utf8(out, c);
  }
}

// How many bytes `s` starts with that are ASCII.
std::size_t ascii_prefix(std::string_view s) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    // Copying lets the word be read at any alignment. Byte order does not matter, since the mask
    // is the same in every byte.
    std::memcpy(&w, s.data() + i, 8);
    // Some byte of this word is not ASCII; the byte loop below finds which one.
    if (w & kHigh) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

Decoded decode_next(std::string_view s) {
  if (s.empty()) return {0, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};

  // The second byte's range depends on the first (no overlongs, no surrogates, nothing past
  // U+10FFFF); later bytes are plain continuation bytes.
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After E0 a lower second byte would encode a value under U+0800, which is overlong; after ED
    // a higher one would give a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // After F0 a lower second byte would be overlong, below U+10000; after F4 a higher one would
    // pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1, or F5 and above can start no sequence, so it is used up
    // alone.
    return {kReplacement, 1, false};
  }
  // i counts the bytes accepted so far. The byte that fails is not included, so decoding resumes
  // on it: E2 82 41 gives one replacement of length 2, then "A".
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) return {kReplacement, i, false};
    const auto b = static_cast<unsigned char>(s[i]);
    const bool ok = i == 1 ? (b >= lo && b <= hi) : is_cont(b);
    if (!ok) return {kReplacement, i, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i, true};
}

void append_utf8(std::string& out, char32_t cp) {
  // Done before the length is chosen, so a replaced value takes the three-byte branch below.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // The lead byte carries the high bits and each later byte six more: U+00E9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    // Nearly all text is ASCII: skip it a word at a time, then byte by byte up to the
    // first byte with its high bit set.
    std::size_t i = ascii_prefix(s);
    s.remove_prefix(i);
    if (s.empty()) break;
    Decoded d = decode_next(s);
    if (!d.valid) return false;
    s.remove_prefix(d.len);
  }
  return true;
}

std::string from_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Decoded d = decode_next(s);
    if (d.valid) {
      // Valid sequences are copied as they stand, without encoding them again.
      out.append(s.substr(0, d.len));
    } else {
      append_utf8(out, kReplacement);
    }
    s.remove_prefix(d.len);
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    std::size_t ascii = ascii_prefix(s);
    n += ascii;
    s.remove_prefix(ascii);
    if (s.empty()) break;
    // The text now starts with a non-ASCII byte; valid or not, what decode_next uses counts as
    // one.
    s.remove_prefix(decode_next(s).len);
    ++n;
  }
  return n;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return in_table(kWhiteSpace, c);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_printable(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return true;
  if (c > 0x10FFFF) return false;
  return !in_table(kNotPrintable, c);
}

bool is_grapheme_extend(char32_t c) {
  // No character below U+0300 has this property, so ASCII and Latin text skips the search.
  if (c < 0x300) return false;
  return in_table(kGraphemeExtend, c);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return in_table(kAlphanumeric, c);
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    Decoded d = decode_next(s);
    if (!d.valid || !is_white_space(d.cp)) break;
    s.remove_prefix(d.len);
  }
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // Step back to the start of the last sequence: at most three continuation bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && is_cont(static_cast<unsigned char>(s[start])))
      --start;
    Decoded d = decode_next(s.substr(start));
    // The sequence must reach the exact end. For a blank followed by a stray 0x80, start steps
    // back to the blank, which decodes to one byte of two, so nothing is trimmed.
    if (!d.valid || start + d.len != s.size() || !is_white_space(d.cp)) break;
    s.remove_suffix(d.len);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

void append_debug_str(std::string& out, std::string_view s) {
  out += '"';
  for_each_char(s, [&](char32_t c) { append_escaped(out, c, Quote::Double); });
  out += '"';
}

std::string debug_str(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_debug_str(out, s);
  return out;
}

void append_debug_char(std::string& out, char32_t c) {
  out += '\'';
  append_escaped(out, c, Quote::Single);
  out += '\'';
}

std::string debug_char(char32_t c) {
  std::string out;
  append_debug_char(out, c);
  return out;
}

std::string to_lowercase(std::string_view s) {
  // Names, models and queries are nearly always ASCII, where the full mapping is the byte one.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // Decoded in full first, because the sigma rule looks at characters on both sides.
  std::vector<char32_t> cps;
  for_each_char(s, [&](char32_t c) { cps.push_back(c); });
  auto cased = [](char32_t c) { return in_table(kCased, c); };
  auto ignorable = [](char32_t c) { return in_table(kCaseIgnorable, c); };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c == 0x130) {  // capital I with dot above keeps its dot as a combining mark
      out += "i\u0307";
      continue;
    }
    if (c == 0x3A3) {
      // Final sigma: after a cased letter and not before one, ignorable marks skipped.
      std::size_t b = i;
      while (b > 0 && ignorable(cps[b - 1])) --b;
      bool after = b > 0 && cased(cps[b - 1]);
      std::size_t f = i + 1;
      while (f < cps.size() && ignorable(cps[f])) ++f;
      bool before = f < cps.size() && cased(cps[f]);
      // The final form U+03C2 needs a cased letter before and none after; a sigma standing alone
      // gets U+03C3.
      append_utf8(out, after && !before ? char32_t(0x3C2) : char32_t(0x3C3));
      continue;
    }
    append_utf8(out, simple_lower(c));
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Also refuses a text that was only "+".
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so that v is not pushed past the limit. With max 255 and v 25,
    // digit 5 passes since 250 / 10 is 25, but digit 6 fails since 249 / 10 is 24.
    if (v > (max - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// Zero is a valid digit value, so callers must test for a negative result rather than for zero.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first, and a small byte keeps its leading zero: 0x0A becomes "0a".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace base::text
