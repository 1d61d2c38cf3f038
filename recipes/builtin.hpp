#pragma once
// The built-in recipe set: the recipe files of this directory, compiled into the
// executable as a static tree (a generated source), walked and listed on demand. Nothing
// is parsed or cached here, so start-up costs nothing until a command asks for recipes.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace builtin {

struct EmbeddedEntry;

// A directory of the tree: its path relative to the root ("" for the root) and its
// entries in byte order of their names.
struct EmbeddedDir {
  std::string_view path;
  std::span<const EmbeddedEntry> entries;
};

// A file of the tree: its path relative to the root and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

// Exactly one of the two is set.
struct EmbeddedEntry {
  const EmbeddedDir* dir = nullptr;
  const EmbeddedFile* file = nullptr;
};

// The tree built from the recipe files when the executable was built.
extern const EmbeddedDir RECIPES;

// One usable recipe file; all three views point into static data.
struct BuiltinRecipe {
  std::string_view name;  // the file stem
  std::string_view path;  // e.g. "qwen3.6/qwen3.6-27b-fp8.yaml"
  std::string_view text;
};

// Depth-first walk in stored order, keeping files whose extension is exactly `yaml` and
// whose stem, path and contents are valid UTF-8; anything else is skipped silently.
std::vector<BuiltinRecipe> collect_builtin(const EmbeddedDir& root);

// Every built-in recipe in ascending byte order of name (a stable sort, so files sharing
// a stem keep their walk order). Recomputed on every call.
std::vector<BuiltinRecipe> all(const EmbeddedDir& root = RECIPES);

// The first recipe of `all` whose name equals `name` exactly.
std::optional<BuiltinRecipe> get(std::string_view name, const EmbeddedDir& root = RECIPES);

}  // namespace builtin
