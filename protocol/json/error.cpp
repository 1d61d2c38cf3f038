/*
 * Composes the texts of reading errors and turns byte offsets into line and column. The builders
 * for missing fields, unknown variants and wrong types, values or lengths format a message and
 * hand it to `custom`, so their errors start without a position or an offset. `text` supplies
 * fixed wording for syntax errors, and `position_of` works out the place once the whole input is
 * at hand. `to_string` joins message and place, and `to_error` and the formatter in error.hpp both
 * go through it.
 */
#include "protocol/json/error.hpp"

#include <algorithm>

namespace json {

// Only `position` is printed: an error that still has just an `offset` comes out as its bare
// message.
std::string to_string(const Error& e) {
  if (!e.position) return e.message;
  return fmt::format("{} at line {} column {}", e.message, e.position->line, e.position->column);
}

base::Error to_error(const Error& e) { return base::Error(to_string(e)); }

std::string_view text(Syntax s) {
  switch (s) {
    case Syntax::EofValue: return "EOF while parsing a value";
    case Syntax::EofList: return "EOF while parsing a list";
    case Syntax::EofObject: return "EOF while parsing an object";
    case Syntax::EofString: return "EOF while parsing a string";
    case Syntax::ExpectedValue: return "expected value";
    case Syntax::ExpectedIdent: return "expected ident";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::KeyMustBeString: return "key must be a string";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidUnicode: return "invalid unicode code point";
    case Syntax::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::ControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::RecursionLimit: return "recursion limit exceeded";
  }
  // The switch has no default, so a compiler can warn when a new enumerator lacks a text. This
  // line serves a value outside the enumerators.
  return "invalid JSON";
}

Error custom(std::string message) { return Error{std::move(message), std::nullopt}; }

Error missing_field(std::string_view field) {
  return custom(fmt::format("missing field `{}`", field));
}

Error duplicate_field(std::string_view field) {
  return custom(fmt::format("duplicate field `{}`", field));
}

Error unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  std::string list;
  // The wording follows the number of names: two give "`a` or `b`", three give "one of `a`, `b`,
  // `c`". The cases 1 and 2 index `names` directly, so they depend on the size tested here.
  switch (names.size()) {
    case 0:
      return custom(fmt::format("unknown variant `{}`, there are no variants", got));
    case 1:
      list = fmt::format("`{}`", names[0]);
      break;
    case 2:
      list = fmt::format("`{}` or `{}`", names[0], names[1]);
      break;
    default:
      list = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) list += ", ";
        list += '`';
        list += names[i];
        list += '`';
      }
  }
  return custom(fmt::format("unknown variant `{}`, expected {}", got, list));
}

Error invalid_type(std::string_view unexpected, std::string_view expected) {
  return custom(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

Error invalid_value(std::string_view unexpected, std::string_view expected) {
  return custom(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return custom(fmt::format("invalid length {}, expected {}", length, expected));
}

// Zero takes the plural, "0 elements in sequence", which is what a variant without fields reports
// for surplus elements.
std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

std::string with_elements(std::string_view label, std::size_t n) {
  return n == 1 ? fmt::format("{} with 1 element", label) : fmt::format("{} with {} elements", label, n);
}

Position position_of(std::string_view input, std::size_t offset) {
  // An offset past the end, `kNoOffset` included, yields the position of the end of the input.
  offset = std::min(offset, input.size());
  Position p;
  for (std::size_t i = 0; i < offset; ++i) {
    if (input[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

}  // namespace json
