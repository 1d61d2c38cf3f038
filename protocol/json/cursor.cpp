/*
 * Reads JSON text in one forward pass from p_ to end_. parse_value builds whole Value trees by
 * recursing through the array and object readers, which step with next_element, next_key and
 * colon. Failure comes back as false or -1 with e filled in, and the cursor is not rewound. Where
 * a byte is at fault, error() is called after consuming it and peek_error() while it is still
 * unread, so moving a ++p_ across such a call changes what is reported.
 */
#include "protocol/json/cursor.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/text.hpp"

namespace json {

namespace {

// Bytes that end the plain run of a string: the quote, the backslash and the controls.
struct StopTable {
  // Indexed by the byte as unsigned. Entries from 0x80 up stay false, so UTF-8 sequences pass
  // through as part of a plain run.
  bool stop[256] = {};
  constexpr StopTable() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StopTable kStop;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool has_high_bit(const char* a, const char* b) {
  for (; a < b; ++a) {
    if (static_cast<unsigned char>(*a) >= 0x80) return true;
  }
  return false;
}

}  // namespace

// Exchanges a byte offset for a position in the input, then clears the offset so that the error no
// longer counts as unresolved.
Error Cursor::finish(Error e) const {
  if (e.has_offset()) {
    e.position = position_of(input(), e.offset);
    e.offset = Error::kNoOffset;
  }
  return e;
}

// Expects the opening quote to be consumed already. It appends to out without clearing it, copying
// each stretch between escapes in one piece; first remembers where this string begins so that the
// UTF-8 check covers only the new bytes.
bool Cursor::parse_string(std::string& out, Error& e) {
  const char* start = p_;
  const std::size_t first = out.size();
  bool non_ascii = false;
  for (;;) {
    const char* run = p_;
    while (p_ < end_ && !kStop.stop[static_cast<unsigned char>(*p_)]) ++p_;
    // Once a raw byte of 0x80 or more is seen the flag stays set, and the closing quote triggers
    // the UTF-8 check. Pure ASCII text skips that check, and escapes need none because surrogates
    // are paired before they are appended.
    if (!non_ascii) non_ascii = has_high_bit(run, p_);
    if (p_ == end_) {
      e = error(Syntax::EofString);
      return false;
    }
    char c = *p_;
    if (c == '"') {
      out.append(start, p_);
      ++p_;
      if (non_ascii && !base::text::is_valid_utf8(std::string_view(out).substr(first))) {
        e = error(Syntax::InvalidUnicode);
        return false;
      }
      return true;
    }
    if (c == '\\') {
      out.append(start, p_);
      ++p_;
      if (!parse_escape(out, e)) return false;
      // The next run starts after the escape, so its source characters are not copied along with
      // the decoded one.
      start = p_;
      continue;
    }
    // A raw control character.
    ++p_;
    e = error(Syntax::ControlCharacter);
    return false;
  }
}

bool Cursor::parse_escape(std::string& out, Error& e) {
  if (p_ == end_) {
    e = error(Syntax::EofString);
    return false;
  }
  char c = *p_++;
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': return parse_unicode_escape(out, e);
    default: e = error(Syntax::InvalidEscape); return false;
  }
}

// Reads four hex digits, so "00e9" gives 0xE9. With fewer than four bytes left it reports the end
// of the string without looking at them.
bool Cursor::hex4(unsigned& n, Error& e) {
  if (end_ - p_ < 4) {
    p_ = end_;
    e = error(Syntax::EofString);
    return false;
  }
  n = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(*p_++);
    if (h < 0) {
      e = error(Syntax::InvalidEscape);
      return false;
    }
    n = (n << 4) | static_cast<unsigned>(h);
  }
  return true;
}

bool Cursor::parse_unicode_escape(std::string& out, Error& e) {
  unsigned n = 0;
  if (!hex4(n, e)) return false;
  // A low surrogate cannot come first. Values outside the surrogate range are complete characters
  // and are appended at once.
  if (n >= 0xDC00 && n <= 0xDFFF) {
    e = error(Syntax::LoneLeadingSurrogate);
    return false;
  }
  if (n < 0xD800 || n > 0xDBFF) {
    base::text::append_utf8(out, static_cast<char32_t>(n));
    return true;
  }
  // A high surrogate must be followed by the escape of a low one.
  for (char want : {'\\', 'u'}) {
    if (p_ == end_) {
      e = error(Syntax::EofString);
      return false;
    }
    if (*p_ != want) {
      ++p_;
      e = error(Syntax::UnexpectedEndOfHexEscape);
      return false;
    }
    ++p_;
  }
  unsigned n2 = 0;
  if (!hex4(n2, e)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) {
    e = error(Syntax::LoneLeadingSurrogate);
    return false;
  }
  char32_t cp = 0x10000 + (((n - 0xD800) << 10) | (n2 - 0xDC00));
  base::text::append_utf8(out, cp);
  return true;
}

// The caller has consumed the first letter. What follows the word is not examined: after "nullx"
// the x stays unread for whoever reads next.
bool Cursor::parse_ident(std::string_view rest, Error& e) {
  for (char want : rest) {
    if (p_ == end_) {
      e = error(Syntax::EofValue);
      return false;
    }
    if (*p_++ != want) {
      e = error(Syntax::ExpectedIdent);
      return false;
    }
  }
  return true;
}

// The cursor must stand on a '-' or a digit, as the first byte is read without an end check.
// Integers are gathered in sig along the way; floats and integers too wide for it are converted
// from the token's text afterwards.
bool Cursor::parse_number(Value& out, Error& e) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) {
    e = error(Syntax::EofValue);
    return false;
  }
  char c = *p_++;
  std::uint64_t sig = 0;
  bool wide = false;
  if (c == '0') {
    // A leading zero must stand alone, so "01" is refused while "0.1" and "0e1" go on.
    if (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      e = peek_error(Syntax::InvalidNumber);
      return false;
    }
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
      // Tests for overflow before multiplying. With sig at 1844674407370955161 a next digit of 5
      // still fits and 6 does not. Once wide, sig is stale, but the digits are still consumed to
      // find the token's end.
      if (!wide && (sig > (UINT64_MAX - d) / 10)) wide = true;
      if (!wide) sig = sig * 10 + d;
      ++p_;
    }
  } else {
    e = error(Syntax::InvalidNumber);
    return false;
  }
  bool is_float = false;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits) {
      e = peek_error(p_ < end_ ? Syntax::InvalidNumber : Syntax::EofValue);
      return false;
    }
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) {
      e = error(Syntax::EofValue);
      return false;
    }
    if (!(*p_ >= '0' && *p_ <= '9')) {
      ++p_;
      e = error(Syntax::InvalidNumber);
      return false;
    }
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (!is_float && !wide) {
    if (!negative) {
      out = Value(sig);
    } else if (sig == 0) {
      out = Value(-0.0);  // -0 is a float: no integer can hold its sign
    } else if (sig <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      // The subtraction is done unsigned so that 2^63, which has no positive signed counterpart,
      // still becomes INT64_MIN without signed overflow.
      out = Value(static_cast<std::int64_t>(0 - sig));
    } else {
      out = Value(-static_cast<double>(sig));
    }
    return true;
  }
  // The token is well formed; convert it with correct rounding.
  double d = 0;
  // from_chars reports overflow and underflow with the same code, hence the second look at the
  // token below.
  auto [ptr, ec] = std::from_chars(start, p_, d);
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large is refused. Tell them apart by the decimal
    // exponent of the first significant digit.
    const char* q = start + (negative ? 1 : 0);
    long long lead = 0;  // digits before the point, leading zeros dropped
    long long zeros = 0; // zeros after the point before the first significant digit
    bool significant = false;
    for (; q < p_ && *q >= '0' && *q <= '9'; ++q) {
      if (*q != '0') significant = true;
      if (significant) ++lead;
    }
    if (q < p_ && *q == '.') {
      for (++q; q < p_ && *q >= '0' && *q <= '9'; ++q) {
        if (!significant) {
          if (*q == '0') {
            ++zeros;
          } else {
            significant = true;
          }
        }
      }
    }
    long long exp = 0;
    if (q < p_ && (*q == 'e' || *q == 'E')) {
      ++q;
      bool neg_exp = false;
      if (*q == '+' || *q == '-') neg_exp = *q++ == '-';
      for (; q < p_; ++q) {
        // The exponent stops growing once it reaches a billion, so a long run of exponent digits
        // cannot overflow the counter.
        if (exp < 1'000'000'000) exp = exp * 10 + (*q - '0');
      }
      if (neg_exp) exp = -exp;
    }
    // The power of ten of the first significant digit: 123e400 gives 2 + 400 = 402 and is refused,
    // while 0.001e-400 gives -3 - 400 = -403 and becomes zero.
    long long magnitude = (lead > 0 ? lead - 1 : -zeros - 1) + exp;
    if (significant && magnitude > 0) {
      e = error(Syntax::NumberOutOfRange);
      return false;
    }
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || std::isinf(d)) {
    e = error(Syntax::NumberOutOfRange);
    return false;
  }
  // An integer beyond 64 bits keeps only its rounded value, marked as WideInt to set it apart from
  // a written float: 18446744073709551616 is marked, the same digits with ".0" are not.
  if (wide && !is_float) {
    out = Value(Value::WideInt{d});
  } else {
    out = Value(d);
  }
  return true;
}

// Chooses by the first byte after white space. Literals and strings have that byte consumed here,
// whereas the number, array and object readers expect to find it still unread.
bool Cursor::parse_value(Value& out, Error& e) {
  int c = peek_ws();
  switch (c) {
    case -1:
      e = peek_error(Syntax::EofValue);
      return false;
    case 'n':
      ++p_;
      if (!parse_ident("ull", e)) return false;
      out = Value();
      return true;
    case 't':
      ++p_;
      if (!parse_ident("rue", e)) return false;
      out = Value(true);
      return true;
    case 'f':
      ++p_;
      if (!parse_ident("alse", e)) return false;
      out = Value(false);
      return true;
    case '"': {
      ++p_;
      std::string s;
      if (!parse_string(s, e)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[':
      return parse_array(out, e);
    case '{':
      return parse_object(out, e);
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out, e);
      e = peek_error(Syntax::ExpectedValue);
      return false;
  }
}

// Returns 1 with the cursor at the next element, 0 at the closing bracket, which stays unread, and
// -1 on error. The caller starts with first set to true and passes the same flag each time. "[1,]"
// fails here as a trailing comma; in "[,1]" the comma is left for the value reader to refuse.
int Cursor::next_element(bool& first, Error& e) {
  int c = peek_ws();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    ++p_;
    c = peek_ws();
  } else if (c == -1) {
    e = peek_error(Syntax::EofList);
    return -1;
  } else if (first) {
    first = false;
  } else {
    e = peek_error(Syntax::ExpectedListCommaOrEnd);
    return -1;
  }
  if (c == ']' || c == -1) {
    e = peek_error(c == ']' ? Syntax::TrailingComma : Syntax::EofValue);
    return -1;
  }
  return 1;
}

int Cursor::next_key(bool& first, std::string& key, Error& e) {
  int c = peek_ws();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    ++p_;
    c = peek_ws();
  } else if (c == -1) {
    e = peek_error(Syntax::EofObject);
    return -1;
  } else if (first) {
    first = false;
  } else {
    e = peek_error(Syntax::ExpectedObjectCommaOrEnd);
    return -1;
  }
  if (c != '"') {
    e = peek_error(c == '}' ? Syntax::TrailingComma
                            : c == -1 ? Syntax::EofValue : Syntax::KeyMustBeString);
    return -1;
  }
  ++p_;
  // parse_string appends, so the previous key has to go first.
  key.clear();
  return parse_string(key, e) ? 1 : -1;
}

bool Cursor::colon(Error& e) {
  int c = peek_ws();
  if (c == ':') {
    ++p_;
    return true;
  }
  e = peek_error(c == -1 ? Syntax::EofObject : Syntax::ExpectedColon);
  return false;
}

// Closes an array whose expected elements have all been read. Unlike next_element it consumes the
// bracket, and a further element counts as trailing characters.
bool Cursor::end_seq(Error& e) {
  int c = peek_ws();
  if (c == ']') {
    ++p_;
    return true;
  }
  if (c == ',') {
    ++p_;
    c = peek_ws();
    e = peek_error(c == ']' ? Syntax::TrailingComma : Syntax::TrailingCharacters);
    return false;
  }
  e = peek_error(c == -1 ? Syntax::EofList : Syntax::TrailingCharacters);
  return false;
}

bool Cursor::parse_array(Value& out, Error& e) {
  if (!enter(e)) return false;
  ++p_;
  Array items;
  bool first = true;
  for (;;) {
    int k = next_element(first, e);
    if (k < 0) return false;
    if (k == 0) break;
    // The element is parsed in place. Nested arrays fill their own list, so the reference to the
    // last item stays valid during the recursion.
    items.emplace_back();
    if (!parse_value(items.back(), e)) return false;
  }
  ++p_;
  leave();
  out = Value(std::move(items));
  return true;
}

bool Cursor::parse_object(Value& out, Error& e) {
  if (!enter(e)) return false;
  ++p_;
  Object members;
  bool first = true;
  std::string key;
  for (;;) {
    int k = next_key(first, key, e);
    if (k < 0) return false;
    if (k == 0) break;
    if (!colon(e)) return false;
    // Members keep their order in the text, and a repeated key is stored again, not merged. The
    // moved-from key is reused because next_key clears it before reading.
    members.push_back(Member{std::move(key), Value()});
    if (!parse_value(members.back().value, e)) return false;
  }
  ++p_;
  leave();
  out = Value(std::move(members));
  return true;
}

// The skipped value is fully parsed, so malformed text inside it still fails.
bool Cursor::skip_value(Error& e) {
  Value ignored;
  return parse_value(ignored, e);
}

// Builds the type mismatch error for the value at the cursor, which must already be past white
// space. Scalars are parsed so that the message can describe them, and a syntax error found on the
// way is returned instead. Arrays and objects are named by kind without being read.
Error Cursor::invalid_type_here(std::string_view expected) {
  Error e;
  Value v;
  int c = peek();
  switch (c) {
    case 'n':
    case 't':
    case 'f':
    case '"':
      if (!parse_value(v, e)) return e;
      break;
    case '[':
      e = invalid_type("sequence", expected);
      fix(e);
      return e;
    case '{':
      e = invalid_type("map", expected);
      fix(e);
      return e;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        if (!parse_number(v, e)) return e;
        break;
      }
      return peek_error(Syntax::ExpectedValue);
  }
  e = invalid_type(unexpected(v), expected);
  fix(e);
  return e;
}

}  // namespace json
