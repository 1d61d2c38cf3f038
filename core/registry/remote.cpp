/*
 * Reads, edits and writes the registry list, reads recipes out of checkouts, and builds the git
 * command lines that create and update those checkouts. List text passes through `parse` and
 * `read_entry` into `RemoteRegistry` values, which find no recipes until `with_fs` gives them a
 * file system. `load` and `readable` share `read`, so they agree on which names lead to a file.
 * `add` and `remove` change the list in memory only, and a caller keeps the change by calling
 * `save`. The update commands do not check their directory themselves; `guard_cache_path` is the
 * separate test for that.
 */
#include "core/registry/remote.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/may_block.hpp"
#include "base/text.hpp"
#include "core/logs.hpp"
#include "core/yaml/emit.hpp"
#include "core/yaml/read.hpp"
#include "protocol/id.hpp"

namespace registry::remote {

namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> kReservedNames = {"corvane", "builtin"};

// The enumerators index both `kStoreFields` and the `known` fields of a record, so their order
// must match the array's; the last one gives the array its size.
enum StoreField { kRegistries, kStoreFieldCount };
constexpr std::array<std::string_view, kStoreFieldCount> kStoreFields = {"registries"};

// Same pairing with `kEntryFields`: a new field needs an enumerator and a string at the same
// position.
enum EntryField { kName, kUrl, kSubpath, kPath, kEntryFieldCount };
constexpr std::array<std::string_view, kEntryFieldCount> kEntryFields = {"name", "url", "subpath", "path"};

std::string display(const stdfs::path& p) { return base::text::from_utf8_lossy(p.string()); }

// Nothing at all where a value could be, as opposed to an explicit `~` or `null`: only
// this stands for an empty list or an empty entry.
bool is_empty_value(const yaml::Node& n) {
  // A quoted `""` fails the style test and `~` has text, so both go on to be judged as values.
  return n.is_scalar() && n.style == yaml::Style::Plain && n.tag.empty() && n.text.empty();
}

// Record keys must be scalars; anything else is not a field name at all.
base::Result<yaml::read::Record, yaml::Error> read_record(const yaml::Node& n, std::string_view name,
                                                          std::span<const std::string_view> fields) {
  // A node that is not a mapping skips this check and is left for `record` to judge.
  if (n.is_mapping()) {
    for (const auto& e : n.entries) {
      if (!e.key.is_scalar()) return base::fail(yaml::read::invalid_type(e.key, "field identifier"));
    }
  }
  return yaml::read::record(n, name, fields, /*empty_is_no_fields=*/false);
}

// Checks that the required fields are present, then converts them to text one by one; the first
// problem ends the entry, with the field's name added to a conversion error.
base::Result<RemoteRegistry, yaml::Error> read_entry(const yaml::Node& n) {
  // A list item with nothing after its dash is reported as lacking `name`, the first required
  // field.
  if (is_empty_value(n)) return base::fail(yaml::read::missing_field(n, kEntryFields[kName]));
  auto rec = read_record(n, "RemoteRegistry", kEntryFields);
  if (!rec) return base::fail(std::move(rec).error());
  const auto& f = rec->known;
  // `field` dereferences its node without a test, so presence has to be settled before the first
  // call to it.
  for (EntryField required : {kName, kUrl, kPath}) {
    if (!f[required]) return base::fail(yaml::read::missing_field(n, kEntryFields[required]));
  }
  RemoteRegistry r;
  auto field = [&](EntryField which, std::string& out) -> base::Result<void, yaml::Error> {
    auto t = yaml::read::text(*f[which]);
    if (!t) return base::fail(std::move(t).error().within(kEntryFields[which]));
    out = std::move(*t);
    return {};
  };
  // `field` writes to a string, so the path is collected here and converted once all fields have
  // been read.
  std::string path;
  for (auto [which, out] : {std::pair{kName, &r.name}, std::pair{kUrl, &r.url}, std::pair{kPath, &path}}) {
    auto ok = field(which, *out);
    if (!ok) return base::fail(std::move(ok).error());
  }
  // Without this field the member initializer stands, so the subpath remains `recipes`.
  if (f[kSubpath]) {
    auto ok = field(kSubpath, r.subpath);
    if (!ok) return base::fail(std::move(ok).error());
  }
  r.path = std::move(path);
  return r;
}

base::Unexpected<base::Error> refuse_update(const stdfs::path& checkout, const stdfs::path& cache) {
  return base::fail(base::Error::format("refusing to update {}: it is outside the registry cache at {}",
                                        display(checkout), display(cache)));
}

}  // namespace

std::string_view default_subpath() { return "recipes"; }

stdfs::path RemoteRegistry::recipe_file(std::string_view name) const {
  return path / subpath / fmt::format("{}.yaml", name);
}

// ---- one registry ----

RemoteRegistry RemoteRegistry::with_fs(io::fs::SharedFileSystem handle) && {
  fs = std::move(handle);
  return std::move(*this);
}

std::vector<std::string> RemoteRegistry::recipe_names() const {
  std::vector<std::string> out;
  if (!fs) return out;
  auto files = fs->list_files(path / subpath, "yaml");
  if (!files) return out;
  for (const auto& file : *files) {
    if (!file.has_stem()) continue;
    // `chat.yaml` is listed as `chat`. A stem that is not valid UTF-8 is left out, since a
    // repaired spelling would no longer name the file on disk.
    std::string stem = file.stem().string();
    if (stem.empty() || !base::text::is_valid_utf8(stem)) continue;
    out.push_back(std::move(stem));
  }
  return out;
}

// Keeps three outcomes apart: nothing when there is no such recipe, an error when the file could
// not be read, and otherwise its text.
std::optional<base::Result<std::string>> RemoteRegistry::read(std::string_view name) const {
  if (!fs || name.empty()) return std::nullopt;
  // Every piece a recipe identifier: none can be empty, `.` or `..`, so the file named
  // stays below the recipe directory before anything touches the disk.
  std::string_view rest = name;
  // For `a/b` the first round checks `a` and drops two characters, and the second finds no slash,
  // checks `b` and stops. A trailing slash, as in `a/`, leaves an empty last piece, which is
  // refused.
  for (;;) {
    auto slash = rest.find('/');
    if (!id::RecipeId::parse(rest.substr(0, slash)).ok()) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The confining root is the whole checkout, not the recipe directory below it.
  auto text = fs->read_confined(path, recipe_file(name), yaml::kMaxDocumentBytes);
  // Only a missing file turns into nothing; other failures stay errors, so that a recipe which
  // exists but cannot be read is not taken for an absent one.
  if (!text && io::fs::is_not_found(text.error())) return std::nullopt;
  return text;
}

std::optional<base::Result<recipe::Recipe, recipe::RecipeError>> RemoteRegistry::load(std::string_view name) const {
  auto text = read(name);
  if (!text) return std::nullopt;
  if (!*text) {
    recipe::RecipeError e;
    e.kind = recipe::RecipeError::Kind::Refused;
    e.name = std::string(name);
    e.reason = fmt::format("{:#}", text->error());
    return base::fail(std::move(e));
  }
  // The parameter hides the member of the same name, so `this->name` is the registry and `name`
  // the recipe.
  auto parsed = recipe::Recipe::parse(name, **text, recipe::RecipeSource::remote(this->name, url));
  // The parser receives only text, so the file's location is filled in here, and for parse errors
  // alone.
  if (!parsed && parsed.error().kind == recipe::RecipeError::Kind::Parse)
    parsed.error().file = display(recipe_file(name));
  return parsed;
}

bool RemoteRegistry::readable(std::string_view name) const {
  auto text = read(name);
  return text && text->ok();
}

// ---- the list ----

base::Result<RemoteStore, yaml::Error> RemoteStore::parse(std::string_view text) {
  auto doc = yaml::load(text);
  if (!doc) return base::fail(std::move(doc).error());
  RemoteStore store;
  // An empty document gives an empty list, as does `registries:` with no value. `registries: ~`
  // does not: its value is neither empty nor a sequence and fails below.
  if (is_empty_value(*doc)) return store;
  auto rec = read_record(*doc, "RemoteStore", kStoreFields);
  if (!rec) return base::fail(std::move(rec).error());
  const yaml::Node* list = rec->known[kRegistries];
  if (!list || is_empty_value(*list)) return store;
  if (!list->is_sequence()) {
    return base::fail(yaml::read::invalid_type(*list, "a sequence").within(kStoreFields[kRegistries]));
  }
  for (std::size_t i = 0; i < list->items.size(); ++i) {
    auto entry = read_entry(list->items[i]);
    // One bad entry fails the whole list; if it is the third, the error is placed within
    // `registries[2]`.
    if (!entry) return base::fail(std::move(entry).error().within(fmt::format("registries[{}]", i)));
    store.registries.push_back(std::move(*entry));
  }
  return store;
}

base::Result<RemoteStore> RemoteStore::load(io::fs::FileSystem& fs, const stdfs::path& file) {
  base::may_block::check("reading the registry list");
  auto text = fs.read_to_string(file, kMaxFileBytes);
  if (!text) {
    if (io::fs::is_not_found(text.error())) return RemoteStore{};
    return base::fail(std::move(text).error());
  }
  auto store = parse(*text);
  if (!store) return base::fail(yaml::to_error(store.error()).context(fmt::format("reading {}", display(file))));
  return std::move(*store);
}

base::Result<std::string> RemoteStore::to_yaml() const {
  yaml::Node list = yaml::emit::sequence();
  for (const auto& r : registries) {
    std::string path = r.path.string();
    // A lossy conversion would write a path that names another directory when the list is loaded
    // again, so the whole text is refused instead.
    if (!base::text::is_valid_utf8(path)) return base::fail(base::Error("path contains invalid UTF-8 characters"));
    yaml::Node entry = yaml::emit::mapping();
    yaml::emit::put(entry, "name", yaml::emit::text(r.name));
    yaml::emit::put(entry, "url", yaml::emit::text(r.url));
    yaml::emit::put(entry, "subpath", yaml::emit::text(r.subpath));
    yaml::emit::put(entry, "path", yaml::emit::text(path));
    list.items.push_back(std::move(entry));
  }
  yaml::Node root = yaml::emit::mapping();
  yaml::emit::put(root, "registries", std::move(list));
  auto text = yaml::emit::document(root);
  if (!text) return base::fail(yaml::to_error(text.error()));
  return std::move(*text);
}

base::Status RemoteStore::save(io::fs::FileSystem& fs, const stdfs::path& file) const {
  auto text = to_yaml();
  if (!text) return base::fail(std::move(text).error());
  return fs.write_atomic(file, *text);
}

// The entry is appended only after all checks have passed, so a refusal leaves the list as it was.
base::Status RemoteStore::add(RemoteRegistry entry) {
  if (std::find(kReservedNames.begin(), kReservedNames.end(), entry.name) != kReservedNames.end()) {
    return base::fail(base::Error::format("`{}` is a reserved registry name and cannot be added", entry.name));
  }
  if (auto ok = check_name(entry.name); !ok) return ok;
  for (const auto& r : registries) {
    if (r.name == entry.name) {
      return base::fail(base::Error::format("a registry named `{}` is already configured", entry.name));
    }
  }
  registries.push_back(std::move(entry));
  return {};
}

bool RemoteStore::remove(std::string_view name) {
  auto before = registries.size();
  // `parse` accepts repeated names, so one call may drop several entries.
  std::erase_if(registries, [&](const RemoteRegistry& r) { return r.name == name; });
  return registries.size() < before;
}

// Tests the path first as written and then with links resolved; the second test catches a link
// inside the cache that leads out of it.
base::Status RemoteStore::guard_cache_path(const stdfs::path& cache, const stdfs::path& checkout) {
  // With the cache at `/c/reg`, the path `/c/reg/../x` begins with the cache's components yet
  // names `/c/x`, so the prefix test alone would not do.
  for (const auto& c : checkout) {
    if (c == "..") return refuse_update(checkout, cache);
  }
  if (!io::fs::starts_with_components(checkout, cache)) return refuse_update(checkout, cache);
  // A checkout that does not exist yet has nothing to follow; the tests above stand alone.
  std::error_code ec;
  // Both sides are resolved, since a cache that is itself reached through a link would otherwise
  // not match its own checkouts.
  stdfs::path real_cache = stdfs::canonical(cache, ec);
  if (ec) return {};
  stdfs::path real_checkout = stdfs::canonical(checkout, ec);
  if (ec) return {};
  if (!io::fs::starts_with_components(real_checkout, real_cache)) return refuse_update(real_checkout, cache);
  return {};
}

// ---- names and command lines ----

base::Status check_name(std::string_view name) {
  constexpr std::string_view kWhy = "the name becomes the directory its clone is kept in";
  if (name.empty()) return base::fail(base::Error("a registry name cannot be empty; choose a short plain name"));
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return base::fail(base::Error::format(
        "`{}` cannot be used as a registry name: it contains `/` or `\\`, and {}; choose a name without them", name,
        kWhy));
  }
  // The name is printed by every listing; a terminal must not act on it.
  bool unsafe = false;
  base::text::for_each_char(name, [&](char32_t c) { unsafe = unsafe || base::text::is_control(c) || logs::is_dropped(c); });
  if (unsafe) {
    return base::fail(base::Error::format(
        "{} cannot be used as a registry name: it contains control characters, which a terminal would act on; "
        "choose a name of printable characters",
        base::text::debug_str(name)));
  }
  // `front` needs a character to look at, which the empty-name test at the top guarantees.
  if (name.front() == '.' || name.front() == '-') {
    return base::fail(base::Error::format(
        "`{}` cannot be used as a registry name: it starts with `{}`, and {}; choose a name that starts with a "
        "letter or digit",
        name, name.front(), kWhy));
  }
  return {};
}

base::Result<stdfs::path> checkout_dir(const stdfs::path& cache, std::string_view name) {
  if (auto ok = check_name(name); !ok) return base::fail(std::move(ok).error());
  return cache / stdfs::path(std::string(name));
}

// The arguments after `--` are not read as options, so a URL starting with `-` stays a URL.
std::vector<std::string> git_clone_argv(std::string_view url, const stdfs::path& dest) {
  return {"git", "clone", "--depth", "1", "--", std::string(url), display(dest)};
}

// The order matters: the fetch writes the `FETCH_HEAD` that the reset moves to, and the reset
// discards local changes to tracked files. Naming `.git` explicitly, relative to the directory
// given by `-C`, stops git from searching parent directories; otherwise a checkout without its own
// `.git` could end up resetting a repository that encloses it.
std::array<std::vector<std::string>, 2> git_update_argv(const stdfs::path& checkout) {
  std::string dir = display(checkout);
  return {{
      {"git", "-C", dir, "--git-dir=.git", "fetch", "--depth", "1", "origin"},
      {"git", "-C", dir, "--git-dir=.git", "reset", "--hard", "FETCH_HEAD"},
  }};
}

}  // namespace registry::remote
