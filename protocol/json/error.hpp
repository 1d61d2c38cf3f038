#pragma once
// Reading errors of the JSON codec. Their texts reach people (a browser gets them back as
// the detail of a refused message, a peer connection ends with one as its cause), so every
// text is composed here, once, and the readers only choose which one.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"

namespace json {

// Where in the input an error was found: the line counted from 1 and the byte column
// within that line of the last character examined (0 before the first one).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Errors found while the text itself is being scanned carry a position; errors found
// while reading an already parsed value do not.
struct Error {
  static constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

  std::string message;
  std::optional<Position> position;
  // While reading: the byte offset that becomes `position` once the input is known.
  std::size_t offset = kNoOffset;

  bool has_offset() const { return offset != kNoOffset; }
  friend bool operator==(const Error& a, const Error& b) {
    return a.message == b.message && a.position == b.position;
  }
};

// The message, followed by " at line {} column {}" when the error has a position.
std::string to_string(const Error& e);
base::Error to_error(const Error& e);

// The syntax errors of the reader.
enum class Syntax {
  EofValue,
  EofList,
  EofObject,
  EofString,
  ExpectedValue,
  ExpectedIdent,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  KeyMustBeString,
  TrailingComma,
  TrailingCharacters,
  InvalidNumber,
  NumberOutOfRange,
  InvalidEscape,
  InvalidUnicode,
  LoneLeadingSurrogate,
  UnexpectedEndOfHexEscape,
  ControlCharacter,
  RecursionLimit,
};
std::string_view text(Syntax s);

// The shared reading errors, without a position.
Error custom(std::string message);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
// `names` are the variants' JSON names in declaration order.
Error unknown_variant(std::string_view got, std::span<const std::string_view> names);
// `unexpected` is a description made by the functions of value.hpp ("integer `5`", "map").
Error invalid_type(std::string_view unexpected, std::string_view expected);
Error invalid_value(std::string_view unexpected, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);

// "{} elements in sequence" / "1 element in sequence": what a sequence of surplus
// elements was measured against.
std::string elements_in_sequence(std::size_t n);
// The expectation of a record or variant given as a too short array: the label followed
// by " with {} elements" (" with 1 element").
std::string with_elements(std::string_view label, std::size_t n);

// The position of a byte offset within a text.
Position position_of(std::string_view input, std::size_t offset);

}  // namespace json

template <>
struct fmt::formatter<json::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const json::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(json::to_string(e), ctx);
  }
};
