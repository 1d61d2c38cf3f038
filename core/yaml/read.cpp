/*
 * Turns nodes into typed values, with errors that name what was found and what was expected. The
 * optional readers share one pattern: a null pointer (no such field) or a null scalar gives
 * nothing, a wrong kind is an error, and otherwise the schema's resolved value is converted.
 * `record` and `text_map` split a mapping into keys and pointers to its values, which the other
 * readers then take. Those pointers lead into the tree passed in, so it must outlive the result.
 */
#include "core/yaml/read.hpp"

#include <limits>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "base/floats.hpp"
#include "base/overload.hpp"
#include "base/text.hpp"
#include "core/yaml/schema.hpp"

namespace yaml::read {

namespace {

// The path starts empty; callers that know the enclosing keys add them with `Error::within`.
Error at(const Node& n, std::string message) { return Error{std::move(message), "", n.mark}; }

// Reads an unsigned integer no larger than `max` (the expected kind named `kind`).
base::Result<std::optional<std::uint64_t>, Error> optional_unsigned(const Node* n, std::uint64_t max,
                                                                    std::string_view kind) {
  if (!n || is_null(*n)) return std::optional<std::uint64_t>();
  if (!n->is_scalar()) return base::fail(invalid_type(*n, kind));
  auto v = schema::resolve(*n);
  if (auto* i = std::get_if<std::int64_t>(&v)) {
    // The sign is tested before the cast, since -1 cast to unsigned would become a huge number.
    // For a u16, both `-1` and `70000` are an invalid value, while `abc` is an invalid type.
    if (*i < 0 || static_cast<std::uint64_t>(*i) > max) return base::fail(invalid_value(*n, kind));
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*i));
  }
  // The schema may hand back an integer as signed or unsigned, so both are accepted.
  if (auto* u = std::get_if<std::uint64_t>(&v)) {
    if (*u > max) return base::fail(invalid_value(*n, kind));
    return std::optional<std::uint64_t>(*u);
  }
  return base::fail(invalid_type(*n, kind));
}

// The index of the first entry whose key repeats an earlier entry's key, or the entry count.
// Only scalar keys compare: a mapping's readers refuse any other key where they meet it.
// Documents hold a handful of keys; a linear look back beats a set until they are many.
std::size_t first_repeated_key(const std::vector<Entry>& entries) {
  constexpr std::size_t kLinear = 24;
  // At most 276 comparisons for 24 entries. Both branches give the same answer: keys a, b, a give
  // 2, and keys without a repeat give the entry count, an index the callers' loops never reach.
  if (entries.size() <= kLinear) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (!entries[i].key.is_scalar()) continue;
      for (std::size_t j = 0; j < i; ++j)
        if (entries[j].key.is_scalar() && entries[j].key.text == entries[i].key.text) return i;
    }
    return entries.size();
  }
  // The views point at the key texts inside `entries`, so no key is copied.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].key.is_scalar() && !seen.insert(entries[i].key.text).second) return i;
  return entries.size();
}

}  // namespace

// Names the value as the schema resolves it, not as it is spelled: a plain `2` is an integer, a
// quoted "2" a string.
std::string describe(const Node& n) {
  if (n.is_sequence()) return "sequence";
  if (n.is_mapping()) return "map";
  return std::visit(base::Overload{
                        [](schema::Null) { return std::string("unit value"); },
                        [](bool b) { return fmt::format("boolean `{}`", b); },
                        [](std::int64_t i) { return fmt::format("integer `{}`", i); },
                        [](std::uint64_t u) { return fmt::format("integer `{}`", u); },
                        [](double d) { return fmt::format("floating point `{}`", base::floats::debug(d)); },
                        [](std::string_view s) { return "string " + base::text::debug_str(s); },
                    },
                    schema::resolve(n));
}

Error invalid_type(const Node& n, std::string_view expected) {
  return at(n, fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

// For a value of the right kind that is out of range; a wrong kind goes to `invalid_type`.
Error invalid_value(const Node& n, std::string_view expected) {
  return at(n, fmt::format("invalid value: {}, expected {}", describe(n), expected));
}

// Points at the record itself, as an absent field has no position of its own.
Error missing_field(const Node& record, std::string_view field) {
  return at(record, fmt::format("missing field `{}`", field));
}

// Points at the key, not its value, and lists the accepted names in the order given, as in "`a`,
// `b`".
Error unknown_field(const Node& key, std::string_view name, std::span<const std::string_view> fields) {
  std::string expected;
  for (std::string_view f : fields) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", f);
  return at(key, fmt::format("unknown field `{}`, expected one of {}", name, expected));
}

bool is_null(const Node& n) { return n.is_scalar() && std::holds_alternative<schema::Null>(schema::resolve(n)); }

// Narrower than `is_null`: a value left blank after its key, or an empty document, passes, while a
// written `~` or a quoted "" does not.
bool is_empty(const Node& n) { return n.is_scalar() && n.style == Style::Plain && n.tag.empty() && n.text.empty(); }

// Returns the scalar as written without resolving it, so `8080` gives "8080" and `1.10` keeps its
// final zero. Even `~` is accepted as text, so callers for whom null means absent must test for it
// first.
base::Result<std::string, Error> text(const Node& n) {
  if (!n.is_scalar()) return base::fail(invalid_type(n, "a string"));
  return n.text;
}

base::Result<std::optional<std::string>, Error> optional_text(const Node* n) {
  if (!n || is_null(*n)) return std::optional<std::string>();
  auto t = text(*n);
  if (!t) return base::fail(std::move(t).error());
  return std::optional<std::string>(std::move(*t));
}

base::Result<std::optional<std::uint32_t>, Error> optional_u32(const Node* n) {
  auto v = optional_unsigned(n, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return base::fail(std::move(v).error());
  if (!*v) return std::optional<std::uint32_t>();
  // The cast loses nothing, because `optional_unsigned` has already refused anything above the
  // limit.
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**v));
}

base::Result<std::optional<std::uint16_t>, Error> optional_u16(const Node* n) {
  auto v = optional_unsigned(n, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!v) return base::fail(std::move(v).error());
  if (!*v) return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(**v));
}

// The limit is the type's own maximum, so among integers only negative ones are refused.
base::Result<std::optional<std::uint64_t>, Error> optional_u64(const Node* n) {
  return optional_unsigned(n, std::numeric_limits<std::uint64_t>::max(), "u64");
}

base::Result<std::optional<double>, Error> optional_f64(const Node* n) {
  if (!n || is_null(*n)) return std::optional<double>();
  if (!n->is_scalar()) return base::fail(invalid_type(*n, "f64"));
  auto v = schema::resolve(*n);
  if (auto* d = std::get_if<double>(&v)) return std::optional<double>(*d);
  // Whole numbers count as floating point too, so `3` reads as 3.0. Integers beyond 2^53 may be
  // rounded.
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::optional<double>(static_cast<double>(*i));
  if (auto* u = std::get_if<std::uint64_t>(&v)) return std::optional<double>(static_cast<double>(*u));
  return base::fail(invalid_type(*n, "f64"));
}

// An empty list gives an empty vector, which callers can tell from an absent one. Items are read
// with `text`, so `[1, ~]` gives "1" and "~"; one item that is not a scalar fails the whole list.
base::Result<std::optional<std::vector<std::string>>, Error> optional_text_list(const Node* n) {
  if (!n || is_null(*n)) return std::optional<std::vector<std::string>>();
  if (!n->is_sequence()) return base::fail(invalid_type(*n, "a sequence"));
  std::vector<std::string> out;
  out.reserve(n->items.size());
  for (const auto& item : n->items) {
    auto t = text(item);
    if (!t) return base::fail(std::move(t).error());
    out.push_back(std::move(*t));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

base::Result<std::optional<bool>, Error> optional_bool(const Node* n) {
  if (!n || is_null(*n)) return std::optional<bool>();
  if (!n->is_scalar()) return base::fail(invalid_type(*n, "a boolean"));
  auto v = schema::resolve(*n);
  // Nothing is converted: a number or a quoted "true" is refused.
  if (auto* b = std::get_if<bool>(&v)) return std::optional<bool>(*b);
  return base::fail(invalid_type(*n, "a boolean"));
}

base::Result<std::vector<std::pair<std::string, const Node*>>, Error> text_map(const Node* n) {
  std::vector<std::pair<std::string, const Node*>> out;
  // Tests `is_empty`, not `is_null`: a blank value is a map without entries, but an explicit `~`
  // is an invalid type.
  if (!n || is_empty(*n)) return out;
  if (!n->is_mapping()) return base::fail(invalid_type(*n, "a map"));
  const std::size_t repeated = first_repeated_key(n->entries);
  out.reserve(n->entries.size());
  for (std::size_t i = 0; i < n->entries.size(); ++i) {
    const Entry& e = n->entries[i];
    auto key = text(e.key);
    if (!key) return base::fail(std::move(key).error());
    // Reported when the loop gets there, so a bad key earlier in the document is the error shown.
    if (i == repeated) {
      return base::fail(at(e.key, fmt::format("duplicate entry with key `{}`", *key)));
    }
    out.emplace_back(std::move(*key), &e.value);
  }
  return out;
}

base::Result<Record, Error> record(const Node& n, std::string_view name, std::span<const std::string_view> fields,
                                   bool empty_is_no_fields) {
  Record r;
  // One slot for each field, in the order of `fields`; a slot still null at the end means that the
  // field was not given.
  r.known.assign(fields.size(), nullptr);
  // The slots are already in place, so the caller sees a record with every field absent.
  if (empty_is_no_fields && is_empty(n)) return r;
  if (!n.is_mapping()) return base::fail(invalid_type(n, fmt::format("struct {}", name)));
  const std::size_t repeated = first_repeated_key(n.entries);
  for (std::size_t i = 0; i < n.entries.size(); ++i) {
    const Entry& e = n.entries[i];
    auto key = text(e.key);
    if (!key) return base::fail(std::move(key).error());
    if (i == repeated) {
      return base::fail(at(e.key, fmt::format("duplicate field `{}`", *key)));
    }
    bool matched = false;
    // This inner `i` counts fields and hides the entry index. With fields `name`, `port`, an entry
    // `port: 80` sets `known[1]`.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == *key) {
        r.known[i] = &e.value;
        matched = true;
        break;
      }
    }
    // Unknown keys are no error here. They are kept in document order for the caller to accept or
    // refuse.
    if (!matched) r.extra.emplace_back(std::move(*key), &e.value);
  }
  return r;
}

}  // namespace yaml::read
