#pragma once
// Typed writing, driven by the declarations of describe.hpp: records as objects with every
// member in declared order (an absent optional as null), tagged enumerations with the tag
// first, plain-name enumerations as their JSON name, untagged ones as the value they hold,
// maps in their own (ascending key) order.

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "base/result.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/writer.hpp"

namespace json {
namespace detail {

template <class T>
void write(Writer& w, const T& v);

template <class T>
void write_members(Writer& w, const T& v);

template <class Tuple, class Obj>
void write_fields(Writer& w, const Tuple& fields, const Obj& obj) {
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& one) {
              if constexpr (std::decay_t<decltype(one)>::flat) {
                write_members(w, obj.*(one.member));
              } else {
                w.key(one.name);
                write(w, obj.*(one.member));
              }
            }(f),
            ...);
      },
      fields);
}

// The members of a tagged value or a record, without the braces around them: the form
// of a flattened field.
template <class T>
void write_members(Writer& w, const T& v) {
  const auto& d = decl<T>();
  if constexpr (shape_of<T>() == Shape::Tagged) {
    const auto& var = v.*(d.member);
    w.key(d.tag);
    for_index<std::decay_t<decltype(d)>::size>([&](auto I) {
      if (var.index() != I) return;
      const auto& vd = std::get<I>(d.variants);
      w.string(vd.json_name);
      write_fields(w, vd.fields, std::get<I>(var));
    });
  } else {
    static_assert(shape_of<T>() == Shape::Record, "a flattened field holds a tagged enumeration or a record");
    write_fields(w, d.fields, v);
  }
}

template <class T>
std::string key_text(const T& k) {
  if constexpr (std::is_same_v<T, std::string>) {
    return k;
  } else {
    return std::string(decl<T>().print(k));
  }
}

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (is_integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.number(static_cast<std::int64_t>(v));
    } else {
      w.number(static_cast<std::uint64_t>(v));
    }
  } else if constexpr (std::is_same_v<T, double>) {
    w.number(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      write(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (IsPointer<T>::value) {
    if (v) {
      write(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.begin_array();
    for (const auto& item : v) write(w, item);
    w.end_array();
  } else if constexpr (IsMap<T>::value) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(key_text(k));
      write(w, item);
    }
    w.end_object();
  } else if constexpr (shape_of<T>() == Shape::Record) {
    w.begin_object();
    write_fields(w, decl<T>().fields, v);
    w.end_object();
  } else if constexpr (shape_of<T>() == Shape::Tagged) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  } else if constexpr (shape_of<T>() == Shape::Names) {
    for (const auto& n : decl<T>().entries) {
      if (n.value == v) {
        w.string(n.json_name);
        return;
      }
    }
    w.null();  // not a declared value: nothing names it
  } else if constexpr (shape_of<T>() == Shape::Untagged) {
    std::visit([&](const auto& x) { write(w, x); }, v.*(decl<T>().member));
  } else if constexpr (shape_of<T>() == Shape::Text) {
    w.string(decl<T>().print(v));
  } else if constexpr (shape_of<T>() == Shape::Custom) {
    decl<T>().write(w, v);
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON declaration: declare describe(json::Tag<T>)");
  }
}

}  // namespace detail

// Compact JSON: no whitespace between tokens.
template <class T>
std::string to_json(const T& v) {
  Writer w(Style::Compact);
  detail::write(w, v);
  return w.take();
}

// Pretty JSON: two blanks per level, no final line feed.
template <class T>
std::string to_pretty_json(const T& v) {
  Writer w(Style::Pretty);
  detail::write(w, v);
  return w.take();
}

// Compact JSON handed to a sink in pieces (standard output, for one): the text is never
// held whole. False when the sink failed; nothing is handed on after the failure.
template <class T>
bool write_to(Sink& sink, const T& v) {
  Writer w(Style::Compact, &sink);
  detail::write(w, v);
  return w.flush();
}

// One compact document and its line feed on a stdio stream, written while the stream's
// lock is held so that no other output of the process falls inside the line; the text
// goes out in pieces. The first write error is returned and nothing is written after it.
// A line-buffered stream (standard output) reports a failed write at the line feed.
template <class T>
base::Result<void, std::error_code> write_line(std::FILE* out, const T& v) {
  FileSink sink(out);
  errno = 0;
  ::flockfile(out);
  int err = 0;
  if (!write_to(sink, v)) {
    err = sink.error();
  } else if (std::fputc('\n', out) == EOF) {
    err = errno ? errno : EIO;
  }
  ::funlockfile(out);
  if (err) return base::fail(std::error_code(err, std::generic_category()));
  return {};
}

// Writes v as the next value of a writer that is building a larger document.
template <class T>
void write_value(Writer& w, const T& v) {
  detail::write(w, v);
}

}  // namespace json
