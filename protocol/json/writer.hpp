#pragma once
// Writing JSON text. Compact output has no whitespace between tokens; pretty output puts
// every element and member on a line of its own, indented by two blanks per level, with
// "key": value members, empty containers as [] and {}, and no line feed after the last
// token.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/value.hpp"

namespace json {

enum class Style { Compact, Pretty };

// Where a streaming writer hands its text on, piece by piece. A false return is a failure:
// the writer then hands nothing more on.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool put(std::string_view text) = 0;
};

// A stdio stream as a sink; keeps the first error.
class FileSink final : public Sink {
 public:
  explicit FileSink(std::FILE* out) : out_(out) {}
  bool put(std::string_view text) override;
  int error() const { return errno_; }

 private:
  std::FILE* out_;
  int errno_ = 0;
};

class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) {}
  // Appends to `buffer`, whose text and capacity the writer takes over; take() returns it.
  Writer(Style style, std::string buffer) : style_(style), out_(std::move(buffer)) {}
  // A writer that hands its text to `sink` whenever it holds a few kilobytes, so that a
  // large document is never held whole; call flush() after the last value.
  Writer(Style style, Sink* sink) : style_(style), sink_(sink) {}

  void null();
  void boolean(bool b);
  void number(std::uint64_t u);
  void number(std::int64_t i);
  // Finite floats in the shortest form that reads back, always with a fraction or an
  // exponent; the others as null.
  void number(double d);
  void string(std::string_view s);

  void begin_array();
  void end_array();
  void begin_object();
  // The next member's name; its value follows with one of the calls above.
  void key(std::string_view k);
  void end_object();

  void value(const Value& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

  // Hands what is held to the sink; false when the sink failed now or before.
  bool flush();

 private:
  static constexpr std::size_t kSpill = 4096;
  void spill_if_full() {
    if (sink_ && out_.size() >= kSpill) flush();
  }
  void before_value();
  void newline_indent();
  void close(char bracket);

  Style style_;
  std::string out_;
  // One entry per open container: whether it has an element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
  Sink* sink_ = nullptr;
  bool sink_failed_ = false;
};

// The JSON string form of a text, quotes included, appended to `out`.
void append_string(std::string& out, std::string_view s);

std::string to_text(const Value& v, Style style = Style::Compact);

}  // namespace json
