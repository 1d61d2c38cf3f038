/*
 * Turns the text of `bench.yaml` into a checked BenchConfig, and builds an engine child's
 * environment from it. `load` drives the path: it reads the text, `parse` fits the YAML document
 * onto the fields one key at a time, and `validate` then checks the values and looks at the
 * directories on disk. `parse` checks only shape and types, so a config taken from it alone has
 * not passed `validate`. YAML errors keep their position and the names of the enclosing keys until
 * `parse` flattens them to text.
 */
#include "agent/bench/config.hpp"

#include <cmath>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/floats.hpp"
#include "base/text.hpp"
#include "core/io/fs.hpp"
#include "core/yaml.hpp"
#include "core/yaml/read.hpp"

namespace bench::config {

namespace stdfs = std::filesystem;

namespace {

// Each value is the index of its name in `kKeys`, because read_config casts a found position
// straight to a Key. A new key therefore goes at the same place in both lists.
enum Key : std::size_t {
  kRepo, kHome, kHardware, kEnv, kCacheDir, kAllowedRemote, kAllowUnpublished, kQueueDepth, kMaxRun,
  kBuildTimeout, kStallTimeout, kCancelGrace, kMinFreeFraction, kMinFreeDisk, kKeepBuilds, kRetainJobs,
  kRetainDays, kSyncRecipes, kServeReuse, kServeRelease, kCollectExtra,
};
// This catches a key added to one list alone, but not a different order: two swapped names would
// still compile and send each value to the other's field.
static_assert(std::size(kKeys) == kCollectExtra + 1);

// The required keys, in the order a missing one is named.
constexpr Key kRequired[] = {kRepo, kHome, kHardware, kCacheDir};

using ReadStatus = base::Result<void, yaml::Error>;

// Assigns `field` from a reader's result. A key that is written must hold a value of its
// type: a null would silently keep the default, so it is the type error any other wrong
// kind of value gets (`kind` in the reader's own words).
template <class T, class R>
ReadStatus assign(T& field, const yaml::Node& n, std::string_view kind, R read) {
  if (yaml::read::is_null(n)) return base::fail(yaml::read::invalid_type(n, kind));
  if (!read) return base::fail(std::move(read).error());
  // An empty optional leaves the field's default as it was.
  if (*read) field = std::move(**read);
  return {};
}

// The text is kept as written: a `~` is not expanded and a relative path stays relative. Whether
// the path exists is not asked here.
ReadStatus read_path(stdfs::path& field, const yaml::Node& n) {
  if (!n.is_scalar() || yaml::read::is_null(n)) return base::fail(yaml::read::invalid_type(n, "path string"));
  field = stdfs::path(n.text);
  return {};
}

// Any scalar but null is taken by its text, so an unquoted `hardware: 10` is accepted as "10".
ReadStatus read_text(std::string& field, const yaml::Node& n) {
  if (!n.is_scalar() || yaml::read::is_null(n)) return base::fail(yaml::read::invalid_type(n, "a string"));
  field = n.text;
  return {};
}

ReadStatus read_env(std::map<std::string, std::string>& env, const yaml::Node& n) {
  auto entries = yaml::read::text_map(&n);
  if (!entries) return base::fail(std::move(entries).error());
  for (auto& [key, value] : *entries) {
    std::string v;
    // The variable's name is added to the error here and read_config adds the outer key, so a bad
    // value under `env` is placed by both names.
    if (auto r = read_text(v, *value); !r) return base::fail(std::move(r).error().within(key));
    env[std::move(key)] = std::move(v);
  }
  return {};
}

// The kind text given to `assign` is used for a null value only; other type and range errors come
// from the reader itself. The switch has no default, so a compiler that warns about unhandled enum
// values can point out a Key without a case.
ReadStatus read_key(BenchConfig& c, Key key, const yaml::Node& n) {
  namespace r = yaml::read;
  switch (key) {
    case kRepo: return read_path(c.corvane_repo, n);
    case kHome: return read_path(c.corvane_home, n);
    case kHardware: return read_text(c.hardware, n);
    case kEnv: return read_env(c.env, n);
    case kCacheDir: return read_path(c.cache_dir, n);
    case kAllowedRemote: return read_text(c.allowed_remote, n);
    case kAllowUnpublished: return assign(c.allow_unpublished_shas, n, "a boolean", r::optional_bool(&n));
    case kQueueDepth: return assign(c.queue_depth, n, "u32", r::optional_u32(&n));
    case kMaxRun: return assign(c.max_run_s, n, "u32", r::optional_u32(&n));
    case kBuildTimeout: return assign(c.build_timeout_s, n, "u32", r::optional_u32(&n));
    case kStallTimeout: return assign(c.stall_timeout_s, n, "u32", r::optional_u32(&n));
    case kCancelGrace: return assign(c.cancel_grace_s, n, "u32", r::optional_u32(&n));
    case kMinFreeFraction: return assign(c.min_free_fraction, n, "f64", r::optional_f64(&n));
    case kMinFreeDisk: return assign(c.min_free_disk_bytes, n, "u64", r::optional_u64(&n));
    case kKeepBuilds: return assign(c.keep_builds, n, "u32", r::optional_u32(&n));
    case kRetainJobs: return assign(c.retain_jobs, n, "u32", r::optional_u32(&n));
    case kRetainDays: return assign(c.retain_days, n, "u32", r::optional_u32(&n));
    case kSyncRecipes: return assign(c.sync_recipes, n, "a boolean", r::optional_bool(&n));
    case kServeReuse: return assign(c.serve_reuse, n, "a boolean", r::optional_bool(&n));
    case kServeRelease: return assign(c.serve_release_after_s, n, "u32", r::optional_u32(&n));
    case kCollectExtra: return assign(c.collect_extra, n, "a sequence", r::optional_text_list(&n));
  }
  return {};
}

// Starts from the struct's defaults and overwrites just the keys that are written. `seen` serves
// twice: it exposes a repeated key during the walk and a required key that never came after it.
base::Result<BenchConfig, yaml::Error> read_config(const yaml::Node& doc) {
  BenchConfig c;
  std::set<std::size_t> seen;
  if (!yaml::read::is_empty(doc)) {
    if (!doc.is_mapping()) return base::fail(yaml::read::invalid_type(doc, "struct BenchConfig"));
    // Keys in document order, so the first fault in the text is the one reported.
    for (const auto& e : doc.entries) {
      auto name = yaml::read::text(e.key);
      if (!name) return base::fail(std::move(name).error());
      auto it = std::find(std::begin(kKeys), std::end(kKeys), *name);
      if (it == std::end(kKeys)) return base::fail(yaml::read::unknown_field(e.key, *name, kKeys));
      // The position is the key: "hardware" is found at index 2, which is kHardware.
      auto key = static_cast<Key>(it - std::begin(kKeys));
      if (!seen.insert(key).second) {
        // The mark is that of the second occurrence, the one to delete.
        return base::fail(yaml::Error{fmt::format("duplicate field `{}`", *name), "", e.key.mark});
      }
      if (auto r = read_key(c, key, e.value); !r) return base::fail(std::move(r).error().within(*name));
    }
  }
  // An empty document skips the walk above and ends here, with corvane_repo named as missing.
  for (Key key : kRequired)
    if (!seen.count(key)) return base::fail(yaml::read::missing_field(doc, kKeys[key]));
  return c;
}

// The error_code overload does not throw on a file system error: a path that is missing or cannot
// be examined simply counts as no directory.
bool is_dir(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

bool has_entry(const stdfs::path& dir, const char* name) {
  std::error_code ec;
  return stdfs::exists(dir / name, ec);
}

// Written out instead of calling std::isalnum, whose answer depends on the locale and which is
// undefined for negative char values, such as UTF-8 bytes where char is signed.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether the text is non-empty and made of ASCII letters, digits and `extra` alone: with '-',
// "gb10" and "gb-10" pass, "gb 10" and "" do not.
bool only(std::string_view s, char extra) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) { return is_ascii_alnum(c) || c == extra; });
}

bool has_control(std::string_view s) {
  bool found = false;
  base::text::for_each_char(s, [&](char32_t c) { found = found || base::text::is_control(c); });
  return found;
}

}  // namespace

base::Result<BenchConfig, std::string> BenchConfig::parse(std::string_view text) {
  auto doc = yaml::load(text);
  if (!doc) return base::fail(yaml::to_string(doc.error()));
  auto c = read_config(*doc);
  if (!c) return base::fail(yaml::to_string(c.error()));
  return std::move(*c);
}

// A missing file is a success holding Disabled; any other read failure, a parse error or a broken
// rule is an error. An operator whose file exists but cannot be used thus gets an error instead of
// bench jobs quietly staying off.
base::Result<std::variant<BenchConfig, BenchConfig::Disabled>> BenchConfig::load(io::fs::FileSystem& files,
                                                                                 const stdfs::path& state_dir) {
  stdfs::path path = state_dir / "bench.yaml";
  auto text = files.read_to_string(path);
  if (!text) {
    if (io::fs::is_not_found(text.error())) {
      return Disabled{fmt::format("no {} \u2014 write one to enable benchmark jobs (see docs/BENCH.md)", path.string())};
    }
    // The file system's error already names the path; keep only its cause under ours.
    base::Error cause = text.error().causes().empty() ? text.error() : base::Error(text.error().causes().back());
    return base::fail(std::move(cause).context(fmt::format("reading {}", path.string())));
  }
  auto config = parse(*text);
  if (!config) return base::fail(base::Error(config.error()).context(fmt::format("{} does not parse", path.string())));
  if (auto problem = config->validate()) {
    return base::fail(base::Error(*problem).context(fmt::format("{} is unusable", path.string())));
  }
  return std::move(*config);
}

// Rules are tried in order and the first broken one is returned. The answer also depends on the
// disk at the time of the call, since the repository, home and PATH_PREPEND directories are looked
// up.
std::optional<std::string> BenchConfig::validate() const {
  // An ordinary checkout or a linked worktree has a `.git` entry, as a directory or a file; a bare
  // repository has HEAD at its top instead.
  if (!has_entry(corvane_repo, ".git") && !has_entry(corvane_repo, "HEAD")) {
    return fmt::format("corvane_repo {} is not a git checkout", corvane_repo.string());
  }
  if (!is_dir(corvane_home)) return fmt::format("corvane_home {} is not a directory", corvane_home.string());
  if (!only(hardware, '-')) return fmt::format("hardware {} is not a box class like gb10", base::text::debug_str(hardware));
  for (const auto& [key, value] : env) {
    if (!only(key, '_')) return fmt::format("env key {} is not a valid variable name", base::text::debug_str(key));
    if (has_control(value)) return fmt::format("env {} contains a control character", key);
  }
  // Each piece between colons must be an existing directory. "/a:/b" is checked as "/a", then
  // "/b"; an empty value, a doubled colon or a trailing one yields an empty piece and is refused,
  // because an empty PATH entry means the current directory.
  if (auto it = env.find("PATH_PREPEND"); it != env.end()) {
    std::string_view rest = it->second;
    while (true) {
      std::size_t colon = rest.find(':');
      std::string_view piece = rest.substr(0, colon);
      if (piece.empty() || !is_dir(stdfs::path(std::string(piece)))) {
        return fmt::format("env.PATH_PREPEND names {}, which is not a directory", piece);
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (queue_depth < 1) return std::string("queue_depth must be at least 1");
  // Phrased as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(min_free_fraction >= 0 && min_free_fraction <= 1)) {
    return fmt::format("min_free_fraction must be within 0..=1, got {}", base::floats::display(min_free_fraction));
  }
  if (max_run_s == 0 || build_timeout_s == 0 || stall_timeout_s == 0) {
    return std::string("max_run_s, build_timeout_s and stall_timeout_s must be positive");
  }
  if (allowed_remote.empty() || allowed_remote.find('/') != std::string::npos) {
    return fmt::format("allowed_remote {} is not a remote name", base::text::debug_str(allowed_remote));
  }
  return std::nullopt;
}

// Of the agent's own variables, only the four listed below and PATH are passed on. Order matters,
// since a later pair wins: the configured `env` comes last and can replace any earlier one, PATH
// included.
std::vector<std::pair<std::string, std::string>> BenchConfig::child_env(const io::env::Environment& agent) const {
  std::vector<std::pair<std::string, std::string>> out;
  // Unset and not valid UTF-8 count alike: such a variable is left out.
  auto valid = [&](const char* name) -> std::optional<std::string> {
    auto v = agent.text(name);
    if (!v) return std::nullopt;
    return std::move(*v);
  };
  for (const char* name : {"HOME", "USER", "LANG", "TERM"})
    if (auto v = valid(name)) out.emplace_back(name, std::move(*v));
  std::string path = valid("PATH").value_or("/usr/bin:/bin");
  // The configured directories go in front so their programs are found first: "/opt/bin" before
  // "/usr/bin:/bin" gives "/opt/bin:/usr/bin:/bin".
  if (auto it = env.find("PATH_PREPEND"); it != env.end()) path = fmt::format("{}:{}", it->second, path);
  out.emplace_back("PATH", std::move(path));
  out.emplace_back("CORVANE_HOME", corvane_home.string());
  out.emplace_back("CARGO_TARGET_DIR", (cache_dir / "target").string());
  // PATH_PREPEND has already been folded into PATH, so the child does not see it as a variable.
  for (const auto& [name, value] : env)
    if (name != "PATH_PREPEND") out.emplace_back(name, value);
  return out;
}

}  // namespace bench::config
