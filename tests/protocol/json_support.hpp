#pragma once
// Reading helpers shared by the JSON codec tests: each gives "ok" or the error's display
// text, so that tables of cases compare one string.

#include <string>
#include <string_view>

#include "protocol/json/codec.hpp"
#include "protocol/json/reader.hpp"

namespace jsontest {

// T read from text, with the reader's position in the error.
template <class T>
std::string read_err(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("ok") : json::to_string(r.error());
}

// T read from an already parsed value, as a nested record is read.
template <class T>
std::string value_err(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "parse: " + json::to_string(v.error());
  auto r = json::from_value<T>(*v);
  return r ? std::string("ok") : json::to_string(r.error());
}

}  // namespace jsontest
