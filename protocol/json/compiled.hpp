#pragma once
// Reading, writing and showing a declared type are templates, instantiated in every source
// that reads, writes or shows it, and again, whole, in every source that reads a message
// nesting it. For a big message that is minutes of compiling and gigabytes of memory per
// source. A type can instead have its reader, writer and debug form compiled once, in its
// own .cpp; every other source, the ones reading a message that nests it included, calls
// those:
//
//   // control.hpp, after the declaration and outside every namespace:
//   JSON_COMPILED_APART(msg::control::ControlReq);
//   // control.cpp, after including protocol/json/codec.hpp:
//   JSON_COMPILED_HERE(msg::control::ControlReq);
//
// Only a type read whole can be compiled apart: one held flattened in an enclosing message
// is read member by member by that message's reader.

#include <string>

#include "base/result.hpp"
#include "protocol/json/error.hpp"
#include "protocol/json/value.hpp"
#include "protocol/json/writer.hpp"

namespace json {

class Cursor;

namespace detail {

// The entry points of read.hpp, write.hpp and debug.hpp, declared here so that a header can
// name their instances without including the codec.
template <class T>
base::Result<T, Error> read_text(Cursor& c);
template <class T>
base::Result<T, Error> read_value(const Value& v);
template <class T>
void write(Writer& w, const T& v);
template <class T>
void append_debug(std::string& out, const T& v);

}  // namespace detail
}  // namespace json

// In the type's header: no source instantiates the four entry points for the type itself.
#define JSON_COMPILED_APART(...)                                                                        \
  extern template base::Result<__VA_ARGS__, ::json::Error> json::detail::read_text<__VA_ARGS__>(        \
      ::json::Cursor&);                                                                                 \
  extern template base::Result<__VA_ARGS__, ::json::Error> json::detail::read_value<__VA_ARGS__>(       \
      const ::json::Value&);                                                                            \
  extern template void json::detail::write<__VA_ARGS__>(::json::Writer&, const __VA_ARGS__&);           \
  extern template void json::detail::append_debug<__VA_ARGS__>(std::string&, const __VA_ARGS__&)

// In the type's own .cpp, with the whole codec included: the one instance of each.
#define JSON_COMPILED_HERE(...)      \
  JSON_READERS_HERE(__VA_ARGS__);    \
  JSON_WRITERS_HERE(__VA_ARGS__)

// The same in two halves, for a message whose reading alone is more than one source should
// compile: the readers in one .cpp, the writer and debug form in another.
#define JSON_READERS_HERE(...)                                                                                   \
  template base::Result<__VA_ARGS__, ::json::Error> json::detail::read_text<__VA_ARGS__>(::json::Cursor&);      \
  template base::Result<__VA_ARGS__, ::json::Error> json::detail::read_value<__VA_ARGS__>(const ::json::Value&)
#define JSON_WRITERS_HERE(...)                                                              \
  template void json::detail::write<__VA_ARGS__>(::json::Writer&, const __VA_ARGS__&); \
  template void json::detail::append_debug<__VA_ARGS__>(std::string&, const __VA_ARGS__&)
