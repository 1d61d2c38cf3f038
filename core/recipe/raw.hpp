#pragma once
// The recipe document as written, before any validation.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/scalar.hpp"
#include "core/yaml.hpp"

namespace recipe::raw {

struct RawRecipe {
  std::optional<std::string> recipe_version;
  std::optional<std::string> model;
  std::optional<std::string> model_revision;
  std::optional<std::string> runtime;
  std::optional<std::string> runtime_version;
  std::optional<std::string> container;
  std::optional<std::string> mode;
  std::optional<std::uint32_t> min_nodes;
  std::optional<std::uint32_t> max_nodes;
  std::optional<bool> solo_only;
  std::optional<bool> cluster_only;
  std::optional<std::string> description;
  std::map<std::string, scalar::ScalarValue> defaults;
  std::map<std::string, std::string> env;
  std::optional<std::string> command;
  std::map<std::string, yaml::Node> metadata;
  // Every other top-level key with its value.
  std::map<std::string, yaml::Node> extra;

  // Reads one YAML document. A key given twice, a value of the wrong kind or a document
  // that is not a mapping is the reader's error.
  static base::Result<RawRecipe, yaml::Error> read(std::string_view text);

  // The catch-all keys that are not executable-content keys, in key order.
  std::vector<std::string> unknown_keys() const;
};

}  // namespace recipe::raw
