#pragma once
// Typed reading of a node tree into records: texts, integers and booleans of a declared
// kind, mappings with text keys and records with named fields. A field or key given
// twice is refused, and every error names what was found, what was expected and where.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/yaml.hpp"

namespace yaml::read {

// What a node holds, in the words of the reader's errors: "string \"x\"", "integer `5`",
// "floating point `0.5`", "boolean `true`", "unit value", "sequence", "map".
std::string describe(const Node& n);

// "invalid type: {found}, expected {expected}", placed at the node.
Error invalid_type(const Node& n, std::string_view expected);
// "invalid value: {found}, expected {expected}", placed at the node.
Error invalid_value(const Node& n, std::string_view expected);
// "missing field `{}`", placed at the record's node.
Error missing_field(const Node& record, std::string_view field);
// "unknown field `{}`, expected one of `a`, `b`, …" (every field, in order), placed at the key.
Error unknown_field(const Node& key, std::string_view name, std::span<const std::string_view> fields);

// True for a scalar that resolves to null (`~`, `null`, an empty plain value).
bool is_null(const Node& n);
// True when nothing at all is written where a value could be (a plain, untagged, empty
// scalar). Mappings and records read only this as empty: an explicit `~` or `null` is a
// value of the wrong kind there.
bool is_empty(const Node& n);

// Any scalar's text as written (so a plain 2 reads as "2"); collections are refused.
base::Result<std::string, Error> text(const Node& n);
// As `text`, with null and an absent node (nullptr) read as nothing.
base::Result<std::optional<std::string>, Error> optional_text(const Node* n);
// A plain (or explicitly tagged) integer from 0 to 4294967295; null or absent is nothing.
base::Result<std::optional<std::uint32_t>, Error> optional_u32(const Node* n);
// An unsigned 16-bit integer, likewise.
base::Result<std::optional<std::uint16_t>, Error> optional_u16(const Node* n);
// An unsigned 64-bit integer, likewise.
base::Result<std::optional<std::uint64_t>, Error> optional_u64(const Node* n);
// A 64-bit float: a float or an integer (`.nan` and `.inf` included); null or absent is nothing.
base::Result<std::optional<double>, Error> optional_f64(const Node* n);
// A sequence of texts; null or absent is nothing.
base::Result<std::optional<std::vector<std::string>>, Error> optional_text_list(const Node* n);
// A plain (or explicitly tagged) boolean; null or absent is nothing.
base::Result<std::optional<bool>, Error> optional_bool(const Node* n);

// The entries of a mapping with text keys, in document order; an empty value (or an
// absent node) reads as no entries, any other scalar is of the wrong kind. A key given twice is refused ("duplicate entry with key `{}`").
base::Result<std::vector<std::pair<std::string, const Node*>>, Error> text_map(const Node* n);

// A record's fields: the known ones by position in the declared list (nullptr when
// absent), and every other key with its value in document order.
struct Record {
  std::vector<const Node*> known;
  std::vector<std::pair<std::string, const Node*>> extra;
};
// Reads a mapping as the record `name` ("struct RawRecipe" in errors) with the given
// field names. A field (or any key) given twice is "duplicate field `{}`"; a value that
// is not a mapping is "invalid type: …, expected struct {name}". With
// `empty_is_no_fields`, an empty value (not `~` or `null`) reads as a record with no fields.
base::Result<Record, Error> record(const Node& n, std::string_view name, std::span<const std::string_view> fields,
                                   bool empty_is_no_fields = true);

}  // namespace yaml::read
