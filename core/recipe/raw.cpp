/*
 * Reads a YAML document into typed but unjudged fields. The text is loaded, split into known and
 * other top-level keys, and each known value is converted in turn, the first failure ending the
 * read. Keys outside the known list are kept in `extra`, from which Recipe::parse finds executable
 * keys and unknown_keys() lists the rest.
 */
#include "core/recipe/raw.hpp"

#include <algorithm>
#include <array>

#include "core/recipe.hpp"
#include "core/yaml/read.hpp"

namespace recipe::raw {

namespace {

// The document's keys in the order of RawRecipe's fields.
enum Field {
  // These values index both kFields and the known values returned by the record reader, so a new
  // key must take the same position here and in kFields.
  kRecipeVersion,
  kModel,
  kModelRevision,
  kRuntime,
  kRuntimeVersion,
  kContainer,
  kMode,
  kMinNodes,
  kMaxNodes,
  kSoloOnly,
  kClusterOnly,
  kDescription,
  kDefaults,
  kEnv,
  kCommand,
  kMetadata,
  // Must stay last: its value is the number of keys and sizes kFields.
  kFieldCount,
};

// A surplus name fails to compile, but two names swapped would compile and read one key's value
// into the other's field.
constexpr std::array<std::string_view, kFieldCount> kFields = {
    "recipe_version", "model", "model_revision", "runtime",  "runtime_version", "container",
    "mode",           "min_nodes", "max_nodes",  "solo_only", "cluster_only",   "description",
    "defaults",       "env",   "command",        "metadata",
};

// Unwraps a typed reading, or returns its error with the field's key in front.
#define RAW_FIELD(target, expr, key)                                 \
  do {                                                               \
    auto raw_r_ = (expr);                                            \
    if (!raw_r_.ok()) return base::fail(std::move(raw_r_).error().within(key)); \
    (target) = std::move(*raw_r_);                                   \
  } while (0)

}  // namespace

// The local `r` is filled step by step and returned only if all conversions succeed, so a caller
// never sees a half-read recipe.
base::Result<RawRecipe, yaml::Error> RawRecipe::read(std::string_view text) {
  auto doc = yaml::load(text);
  if (!doc) return base::fail(std::move(doc).error());
  auto rec = yaml::read::record(*doc, "RawRecipe", kFields);
  if (!rec) return base::fail(std::move(rec).error());
  const auto& f = rec->known;

  RawRecipe r;
  RAW_FIELD(r.recipe_version, yaml::read::optional_text(f[kRecipeVersion]), kFields[kRecipeVersion]);
  RAW_FIELD(r.model, yaml::read::optional_text(f[kModel]), kFields[kModel]);
  RAW_FIELD(r.model_revision, yaml::read::optional_text(f[kModelRevision]), kFields[kModelRevision]);
  RAW_FIELD(r.runtime, yaml::read::optional_text(f[kRuntime]), kFields[kRuntime]);
  RAW_FIELD(r.runtime_version, yaml::read::optional_text(f[kRuntimeVersion]), kFields[kRuntimeVersion]);
  RAW_FIELD(r.container, yaml::read::optional_text(f[kContainer]), kFields[kContainer]);
  RAW_FIELD(r.mode, yaml::read::optional_text(f[kMode]), kFields[kMode]);
  RAW_FIELD(r.min_nodes, yaml::read::optional_u32(f[kMinNodes]), kFields[kMinNodes]);
  RAW_FIELD(r.max_nodes, yaml::read::optional_u32(f[kMaxNodes]), kFields[kMaxNodes]);
  RAW_FIELD(r.solo_only, yaml::read::optional_bool(f[kSoloOnly]), kFields[kSoloOnly]);
  RAW_FIELD(r.cluster_only, yaml::read::optional_bool(f[kClusterOnly]), kFields[kClusterOnly]);
  RAW_FIELD(r.description, yaml::read::optional_text(f[kDescription]), kFields[kDescription]);
  // Recipe::parse makes no use of `command`, `mode` or `runtime_version`, yet as known keys they
  // stay out of `extra` and so out of unknown_keys(), and a value of the wrong kind still fails
  // the read.
  RAW_FIELD(r.command, yaml::read::optional_text(f[kCommand]), kFields[kCommand]);

  // Reused for the three maps below; each RAW_FIELD assignment replaces the previous contents.
  std::vector<std::pair<std::string, const yaml::Node*>> entries;
  RAW_FIELD(entries, yaml::read::text_map(f[kDefaults]), kFields[kDefaults]);
  for (auto& [key, node] : entries) {
    scalar::ScalarValue v;
    // The entry's own key is put on the error first and RAW_FIELD then puts the field in front, so
    // a bad value `x` under `defaults` is reported with both. The key may be moved only after this
    // step, since the lambda refers to it.
    RAW_FIELD(v, scalar::ScalarValue::deserialize(*node).map_error([&name = key](yaml::Error e) {
      return std::move(e).within(name);
    }), kFields[kDefaults]);
    r.defaults.emplace(std::move(key), std::move(v));
  }
  RAW_FIELD(entries, yaml::read::text_map(f[kEnv]), kFields[kEnv]);
  for (auto& [key, node] : entries) {
    std::string v;
    RAW_FIELD(v, yaml::read::text(*node).map_error([&name = key](yaml::Error e) {
      return std::move(e).within(name);
    }), kFields[kEnv]);
    r.env.emplace(std::move(key), std::move(v));
  }
  RAW_FIELD(entries, yaml::read::text_map(f[kMetadata]), kFields[kMetadata]);
  // Nodes are copied because `entries` holds only pointers, while the returned recipe outlives
  // this call.
  for (auto& [key, node] : entries) r.metadata.emplace(std::move(key), *node);
  for (auto& [key, node] : rec->extra) r.extra.emplace(key, *node);
  return r;
}

// With `mods` and `foo` in `extra`, only `foo` is returned; Recipe::parse reports `mods`
// separately as an executable key.
std::vector<std::string> RawRecipe::unknown_keys() const {
  std::vector<std::string> out;
  for (const auto& [key, value] : extra) {
    bool executable = std::find(EXECUTABLE_CONTENT_KEYS.begin(), EXECUTABLE_CONTENT_KEYS.end(), key) !=
                      EXECUTABLE_CONTENT_KEYS.end();
    if (!executable) out.push_back(key);
  }
  return out;
}

}  // namespace recipe::raw
