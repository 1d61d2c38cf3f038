#pragma once
// The scanner under every text reader: whitespace, literals, numbers and strings, the
// nesting limit, and the positions of errors. The tree reader (reader.hpp) and the typed
// readers (read.hpp) both walk the text with it, so a syntax error reads the same and
// stands at the same position whichever reader meets it.
//
// Positions follow one rule: an error raised at the character just examined but not yet
// taken ("peek" errors) counts that character; any other error stands after the last
// character taken. Errors raised by a type's reader rather than by the scanner carry no
// offset until the innermost container being read from the text gives them the offset at
// which it stopped (`fix`).

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/json/error.hpp"
#include "protocol/json/value.hpp"

namespace json {

class Cursor {
 public:
  // The deepest nesting accepted: entering level 128 is refused.
  static constexpr int kMaxDepth = 127;

  explicit Cursor(std::string_view input)
      : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()) {}

  std::string_view input() const { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }
  std::size_t index() const { return static_cast<std::size_t>(p_ - begin_); }

  // The next byte, or -1 at the end.
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  // Skips whitespace (space, tab, line feed, carriage return), then peeks.
  int peek_ws() {
    while (p_ < end_) {
      char c = *p_;
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return static_cast<unsigned char>(c);
      ++p_;
    }
    return -1;
  }
  void eat() { ++p_; }

  // An error standing after the last character taken.
  Error error(Syntax s) const { return at(std::string(text(s)), index()); }
  // An error that counts the character just peeked.
  Error peek_error(Syntax s) const {
    std::size_t i = index();
    return at(std::string(text(s)), i < input().size() ? i + 1 : i);
  }
  // Gives an error without an offset the offset where reading stands now.
  void fix(Error& e) const {
    if (!e.has_offset()) e.offset = index();
  }

  // Entering an array or object (still at its bracket); refused at the 128th level.
  bool enter(Error& e) {
    if (--remaining_ == 0) {
      ++remaining_;
      e = peek_error(Syntax::RecursionLimit);
      return false;
    }
    return true;
  }
  void leave() { ++remaining_; }

  // After the opening quote has been taken: the decoded text, appended to `out`; the
  // closing quote is taken too. Text that is not valid UTF-8 is refused.
  bool parse_string(std::string& out, Error& e);
  // After the first letter of true, false or null has been taken: the remaining letters.
  bool parse_ident(std::string_view rest, Error& e);
  // At a '-' or a digit: one number with its kind.
  bool parse_number(Value& out, Error& e);
  // One complete value of any kind, whitespace before it skipped.
  bool parse_value(Value& out, Error& e);
  // Skips one complete value, checking it as parse_value does.
  bool skip_value(Error& e);
  // At the end of the whole input: only whitespace may follow.
  bool end(Error& e) {
    if (peek_ws() != -1) {
      e = peek_error(Syntax::TrailingCharacters);
      return false;
    }
    return true;
  }

  // Inside an array: 1 when an element follows (whitespace and comma taken, the element
  // not), 0 at the closing bracket (not taken), -1 with `e` set on a syntax error.
  // `first` starts true for each array.
  int next_element(bool& first, Error& e);
  // Inside an object: 1 with the next member's name read into `key` (colon not taken), 0
  // at the closing brace (not taken), -1 with `e` set.
  int next_key(bool& first, std::string& key, Error& e);
  // Takes the colon after a member name.
  bool colon(Error& e);
  // After an array's elements: the closing bracket, refusing anything else.
  bool end_seq(Error& e);
  // After a refused element or member: advances as the closing step would, so that the
  // refusal gets the offset where reading stopped.
  void end_seq_after_error() {
    Error ignored;
    end_seq(ignored);
  }
  void end_map_after_error() {
    if (peek_ws() == '}') eat();
  }

  // The error as it leaves the reader: its offset turned into a line and column.
  Error finish(Error e) const;

  // Where a value of the wrong kind stands: takes a scalar (to describe it) and returns
  // the invalid-type error with `expected`, or the syntax error met instead.
  Error invalid_type_here(std::string_view expected);

 private:
  static Error at(std::string message, std::size_t offset) {
    Error e{std::move(message), std::nullopt};
    e.offset = offset;
    return e;
  }
  bool parse_escape(std::string& out, Error& e);
  bool parse_unicode_escape(std::string& out, Error& e);
  bool hex4(unsigned& n, Error& e);
  bool parse_array(Value& out, Error& e);
  bool parse_object(Value& out, Error& e);

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_ = kMaxDepth + 1;
};

}  // namespace json
