/*
 * Builds JSON text by appending tokens to one string, with commas, line breaks and blanks decided
 * from a stack that holds one flag per open container. Values and opening brackets pass through
 * before_value, member names through key; both first let a sink take the text once enough has
 * gathered, so pieces break only between tokens. Calls have to nest: key needs an open container
 * and its value must follow it, and each begin needs its end.
 */
#include "protocol/json/writer.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "base/floats.hpp"

namespace json {

namespace {

// 0: written as is; 'u': \u00XX; any other: the letter after the backslash.
struct EscapeTable {
  char esc[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) esc[c] = 'u';
    esc[0x08] = 'b';
    esc[0x09] = 't';
    esc[0x0a] = 'n';
    esc[0x0c] = 'f';
    esc[0x0d] = 'r';
    esc[static_cast<unsigned char>('"')] = '"';
    esc[static_cast<unsigned char>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscape;

}  // namespace

// Copies unescaped stretches whole and stops only at bytes with a table entry. For a"b it appends
// a, then \", then b. Bytes from 0x80 up have no entry, so UTF-8 sequences pass through unchanged.
void append_string(std::string& out, std::string_view s) {
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p < end; ++p) {
    char e = kEscape.esc[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    out += '\\';
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      unsigned c = static_cast<unsigned char>(*p);
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += e;
    }
    run = p + 1;
  }
  out.append(run, end);
  out += '"';
}

bool FileSink::put(std::string_view text) {
  if (text.empty()) return true;
  // A short write counts as a failure, even if part of the text went out.
  if (std::fwrite(text.data(), 1, text.size(), out_) == text.size()) return true;
  errno_ = errno ? errno : EIO;
  return false;
}

// Without a sink the text stays for take(). With one, the buffer is emptied even after a failure,
// so a long document does not pile up in memory once the sink is dead.
bool Writer::flush() {
  if (!sink_) return true;
  if (!sink_failed_ && !out_.empty()) sink_failed_ = !sink_->put(out_);
  out_.clear();
  return !sink_failed_;
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

// A value after a key adds no separator, since key() has already written the comma and the
// indentation.
void Writer::before_value() {
  spill_if_full();
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // The outermost value has no container and so no separator.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::number(std::uint64_t u) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", u);
}

void Writer::number(std::int64_t i) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", i);
}

void Writer::number(double d) {
  before_value();
  out_ += base::floats::json(d);
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

// The pop comes before the indentation so that the bracket lines up with the line that opened the
// container. An empty container skips the line break and stays [] or {}.
void Writer::close(char bracket) {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent();
  out_ += bracket;
}

void Writer::end_array() { close(']'); }

void Writer::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
}

void Writer::key(std::string_view k) {
  spill_if_full();
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent();
  append_string(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() { close('}'); }

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: null(); break;
    case Kind::Bool: boolean(v.as_bool()); break;
    case Kind::Unsigned: number(v.as_unsigned()); break;
    case Kind::Signed: number(v.as_signed()); break;
    case Kind::Float:
    case Kind::Wide: number(v.as_double()); break;
    case Kind::String: string(v.as_string()); break;
    case Kind::Array:
      begin_array();
      for (const Value& item : v.as_array()) value(item);
      end_array();
      break;
    case Kind::Object:
      begin_object();
      for (const Member& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

std::string to_text(const Value& v, Style style) {
  Writer w(style);
  w.value(v);
  return w.take();
}

}  // namespace json
