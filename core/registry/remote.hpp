#pragma once
// Remote registries: git repositories of recipe files that the user added by name, each
// cloned shallowly into the registry cache and recorded in `registries.yaml`. A registry
// supplies data only; its recipes pass the same checks as built-in ones. Its checkout is
// outside input, so recipes are read from it only as regular files that stay inside it.
// This module builds the git command lines; the commands run them.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/io/fs.hpp"
#include "core/recipe.hpp"
#include "core/yaml.hpp"

namespace registry::remote {

// The directory inside a checkout that holds the recipe files when none is given.
std::string_view default_subpath();

// One entry of the registry list.
struct RemoteRegistry {
  std::string name;  // used as @name/recipe and as the directory of its clone
  std::string url;   // the git URL that was cloned
  std::string subpath = std::string(default_subpath());
  std::filesystem::path path;  // the checkout
  // What `recipe_names` and `load` read through; never written to the list.
  io::fs::SharedFileSystem fs;

  // The same entry reading through `fs`.
  RemoteRegistry with_fs(io::fs::SharedFileSystem fs) &&;

  // Stems of the top-level `.yaml` entries of the recipe directory, in listing order;
  // empty without a file system or when the directory cannot be listed.
  std::vector<std::string> recipe_names() const;

  // The recipe `name` (pieces separated by `/` reach subdirectories): nothing when the
  // name is not a path of recipe identifiers or its file does not exist; a `Refused` error
  // saying why when the file is there but is not read (not a regular file inside the
  // checkout, larger than a document may be, unreadable); otherwise what the recipe parser
  // says of it.
  std::optional<base::Result<recipe::Recipe, recipe::RecipeError>> load(std::string_view name) const;
  // Whether `load` would read a file for `name` (what it finds there may still not parse).
  bool readable(std::string_view name) const;

 private:
  std::filesystem::path recipe_file(std::string_view name) const;
  // The text of recipe `name`; nothing for a name that is not a path of recipe identifiers
  // or a file that does not exist.
  std::optional<base::Result<std::string>> read(std::string_view name) const;
};

// The registry list, in the order entries were added.
struct RemoteStore {
  std::vector<RemoteRegistry> registries;

  // The largest list file read.
  static constexpr std::size_t kMaxFileBytes = yaml::kMaxDocumentBytes;
  // A missing file is an empty list; only "no such file" means missing, every other
  // failure to read it is returned, and a format error comes back naming the file.
  static base::Result<RemoteStore> load(io::fs::FileSystem& fs, const std::filesystem::path& file);
  // The list read from the text of `registries.yaml`.
  static base::Result<RemoteStore, yaml::Error> parse(std::string_view text);
  // The text of `registries.yaml` for this list, produced whole.
  base::Result<std::string> to_yaml() const;
  // Replaces the file whole; nothing is written when the text cannot be produced.
  base::Status save(io::fs::FileSystem& fs, const std::filesystem::path& file) const;

  // Appends an entry (not saved): refuses the reserved names, a name that cannot be a
  // directory of the cache, and a name already in the list.
  base::Status add(RemoteRegistry entry);
  // Drops every entry of that name (not saved); whether any was dropped.
  bool remove(std::string_view name);

  // Refuses a checkout directory that is not inside the registry cache, as written or
  // once links are resolved, so that an edited list cannot make an update reset the
  // files of some other directory.
  static base::Status guard_cache_path(const std::filesystem::path& cache, const std::filesystem::path& checkout);
};

// A registry name becomes the directory of its clone in the cache: refuses the empty
// name, one holding `/` or `\`, one holding a control character (the tab included) or a
// bidirectional control, and one starting with `.` or `-` (so also `.` and `..`).
base::Status check_name(std::string_view name);
// The checkout directory of registry `name` in the registry cache, after `check_name`.
base::Result<std::filesystem::path> checkout_dir(const std::filesystem::path& cache, std::string_view name);

// `git clone --depth 1 -- <url> <destination>`.
std::vector<std::string> git_clone_argv(std::string_view url, const std::filesystem::path& dest);
// The fetch and then the hard reset that bring a checkout up to date, in running order.
std::array<std::vector<std::string>, 2> git_update_argv(const std::filesystem::path& checkout);

}  // namespace registry::remote
