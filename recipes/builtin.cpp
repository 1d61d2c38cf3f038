/*
 * Lists the recipes of an embedded directory tree and finds one by name. A recursive walk appends
 * the usable files to one vector, `all` sorts it by stem, and `get` scans the sorted list. The
 * results are views into the tree's data, so they outlive the vectors but not that data.
 */
#include "recipes/builtin.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace builtin {

namespace {

std::string_view file_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void walk(const EmbeddedDir& dir, std::vector<BuiltinRecipe>& out) {
  for (const auto& entry : dir.entries) {
    if (entry.dir) {
      walk(*entry.dir, out);
      continue;
    }
    if (!entry.file) continue;
    const EmbeddedFile& f = *entry.file;
    std::string_view fname = file_name(f.path);
    // The last dot decides: "a.b.yaml" has the stem "a.b", while "a.yml" and a name without a dot
    // are skipped.
    std::size_t dot = fname.rfind('.');
    if (dot == std::string_view::npos || fname.substr(dot + 1) != "yaml") continue;
    std::string_view stem = fname.substr(0, dot);
    if (!base::text::is_valid_utf8(f.path) || !base::text::is_valid_utf8(f.bytes)) continue;
    out.push_back(BuiltinRecipe{stem, f.path, f.bytes});
  }
}

}  // namespace

std::vector<BuiltinRecipe> collect_builtin(const EmbeddedDir& root) {
  std::vector<BuiltinRecipe> out;
  walk(root, out);
  return out;
}

std::vector<BuiltinRecipe> all(const EmbeddedDir& root) {
  std::vector<BuiltinRecipe> list = collect_builtin(root);
  std::stable_sort(list.begin(), list.end(),
                   [](const BuiltinRecipe& a, const BuiltinRecipe& b) { return a.name < b.name; });
  return list;
}

std::optional<BuiltinRecipe> get(std::string_view name, const EmbeddedDir& root) {
  for (const auto& r : all(root)) {
    if (r.name == name) return r;
  }
  return std::nullopt;
}

}  // namespace builtin
