/*
 * Checks the list of remote recipe registries, the git commands that fetch them and the reading of
 * recipes from their checkouts. `RemoteStore` loads, edits and saves the list; `checkout_dir`
 * turns a name into a directory under the cache, the argument lists clone or update it, and a
 * `RemoteRegistry` reads recipes from it once `with_fs` has given it a file system. Tests about
 * links, special files and permissions use real directories, while several others stay in memory.
 * The `GitRegistry` fixture runs the real git program on a repository it makes itself.
 */
#include "core/registry/remote.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/io/process.hpp"
#include "support/child.hpp"
#include "support/fake_fs.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using registry::remote::RemoteRegistry;
using registry::remote::RemoteStore;
using testsupport::MemoryFileSystem;
using testsupport::TempDir;
using testsupport::write_file;

constexpr const char* kRecipe =
    "recipe_version: \"1\"\nmodel: org/model\ncontainer: img:1\nruntime: corvane\n";

std::string remote_parse_error(std::string_view text) {
  auto r = RemoteStore::parse(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : yaml::to_string(r.error());
}

// ---- the list file ----

TEST(RemoteStore, EmptyFormsLoadAsAnEmptyList) {
  // These texts say nothing about registries, or say there are none. A key with no value counts as
  // empty, but an explicit `~` is refused, as the format test below shows.
  for (const char* text : {"", "# nothing yet\n", "registries:\n", "other: 1\n", "registries: []\n"}) {
    auto r = RemoteStore::parse(text);
    ASSERT_TRUE(r.ok()) << text << ": " << yaml::to_string(r.error());
    EXPECT_TRUE(r->registries.empty()) << text;
  }
  MemoryFileSystem fs;
  auto absent = RemoteStore::load(fs, "/cfg/registries.yaml");
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE(absent->registries.empty());
}

// Unknown keys are skipped at both levels, and an alias is resolved to its anchor's text. `fs`
// stays null: parsing only fills in data, and the file system is attached later by `with_fs`.
TEST(RemoteStore, ReadsEntriesInAnyKeyOrderWithDefaultSubpath) {
  auto r = RemoteStore::parse(
      "base: &p /cache/a\n"
      "registries:\n"
      "  - path: *p\n    url: https://example.org/a.git\n    name: a\n    extra: ignored\n"
      "  - {name: b, url: 'file:///srv/b', subpath: recipes/llm, path: /cache/b}\n");
  ASSERT_TRUE(r.ok()) << yaml::to_string(r.error());
  ASSERT_EQ(r->registries.size(), 2u);
  const auto& a = r->registries[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.url, "https://example.org/a.git");
  EXPECT_EQ(a.subpath, "recipes");
  EXPECT_EQ(a.path, stdfs::path("/cache/a"));
  EXPECT_EQ(a.fs, nullptr);
  EXPECT_EQ(r->registries[1].subpath, "recipes/llm");
}

// A missing field is reported at the start of its entry, and only the first one is named, in the
// order name, url, path: an entry with just a name lacks two fields, but the message says `url`.
// The search is for a part of the message, as most cases leave off the position.
TEST(RemoteStore, FormatErrorsNameTheFieldAndPlace) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"registries:\n  - name: a\n", "registries[0]: missing field `url` at line 2 column 5"},
      {"registries:\n  - name: a\n    url: u\n", "registries[0]: missing field `path` at line 2 column 5"},
      {"registries:\n  -\n", "registries[0]: missing field `name`"},
      {"registries:\n  - ~\n", "registries[0]: invalid type: unit value, expected struct RemoteRegistry"},
      {"~\n", "invalid type: unit value, expected struct RemoteStore"},
      {"registries: ~\n", "registries: invalid type: unit value, expected a sequence"},
      {"registries: {}\n", "registries: invalid type: map, expected a sequence"},
      {"registries: []\nregistries: []\n", "duplicate field `registries`"},
      {"registries:\n  - name: a\n    name: b\n", "registries[0]: duplicate field `name`"},
      {"? [a]\n: 1\n", "invalid type: sequence, expected field identifier"},
      {"registries:\n  - name: [a]\n    url: u\n    path: p\n", "registries[0].name: invalid type: sequence"},
  };
  for (const auto& c : cases) EXPECT_NE(remote_parse_error(c.text).find(c.want), std::string::npos) << remote_parse_error(c.text);
}

TEST(RemoteStore, LoadPassesReadAndFormatErrorsOn) {
  MemoryFileSystem fs;
  fs.put("/cfg/registries.yaml", "registries: [\n");
  auto bad = RemoteStore::load(fs, "/cfg/registries.yaml");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "reading /cfg/registries.yaml");  // the format error names the file
  ASSERT_EQ(bad.error().causes().size(), 1u);
  fs.put("/cfg/locked.yaml", "");
  fs.fail_on("/cfg/locked.yaml", "could not read /cfg/locked.yaml");
  auto locked = RemoteStore::load(fs, "/cfg/locked.yaml");
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message(), "could not read /cfg/locked.yaml");
}

// Whatever stands where the list should be, it is read only when it is a regular file of a
// sane size; everything else is an error naming it, found without waiting, and only a list
// that is not there at all is an empty one.
TEST(RemoteStore, LoadReadsOnlyARegularFileAndOnlyAbsenceIsEmpty) {
  TempDir t;
  // Opens the temporary directory to other users, so that what stops the child at the end is the
  // closed `shut` directory and not this one.
  chmod(t.path().c_str(), 0755);
  const std::string list = "registries:\n  - {name: a, url: u, path: /c/a}\n";
  write_file(t / "real.yaml", list);
  stdfs::create_symlink(t / "real.yaml", t / "link.yaml");
  stdfs::create_symlink("/dev/zero", t / "zero.yaml");
  // Opening a pipe that has no writer normally blocks, so a load that opened it plainly would hang
  // here.
  ASSERT_EQ(mkfifo((t / "fifo.yaml").c_str(), 0600), 0);
  stdfs::create_directory(t / "dir.yaml");
  // The content is a valid empty list followed by a comment, so size is the one reason to refuse
  // it: 16 bytes, 262144 of `x` and a newline make 262161.
  write_file(t / "big.yaml", "registries: []\n#" + std::string(RemoteStore::kMaxFileBytes, 'x') + "\n");
  stdfs::create_symlink(t / "nowhere.yaml", t / "dangling.yaml");
  io::fs::StdFileSystem fs;

  struct Case {
    const char* file;
    std::size_t entries;  // when loaded
    std::string error;    // empty: loaded
  };
  const std::string special = ": it is not a regular file";
  const Case cases[] = {
      {"real.yaml", 1, ""},
      {"link.yaml", 1, ""},
      {"missing.yaml", 0, ""},
      {"dangling.yaml", 0, ""},
      {"zero.yaml", 0, special},
      {"fifo.yaml", 0, special},
      {"dir.yaml", 0, special},
      {"big.yaml", 0, ": it is larger than 262144 bytes"},
  };
  for (const auto& c : cases) {
    auto r = RemoteStore::load(fs, t / c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.file << ": " << r.error().alternate();
      EXPECT_EQ(r->registries.size(), c.entries) << c.file;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_EQ(r.error().message(), "refusing to read " + (t / c.file).string() + c.error);
  }

  // A list this user may not reach is not an empty one.
  stdfs::create_directory(t / "shut");
  write_file(t / "shut" / "registries.yaml", list);
  // The link itself can be seen, but its target cannot be reached. That must not look like the
  // dangling link above, which counts as no list, since an empty result would hide entries that
  // exist.
  stdfs::create_symlink(t / "shut" / "registries.yaml", t / "behind.yaml");
  chmod((t / "shut").c_str(), 0000);
  int code = testsupport::run_in_child(
      [&] {
        io::fs::StdFileSystem other;
        auto r = RemoteStore::load(other, t / "behind.yaml");
        if (r.ok()) return 1;
        return r.error().message() == "could not read " + (t / "behind.yaml").string() ? 0 : 2;
      },
      true);
  // Restored before the check, so the directory can be entered again whatever the result.
  chmod((t / "shut").c_str(), 0755);
  EXPECT_EQ(code, 0);
}

TEST(RemoteStore, SaveWritesDataThatReadsBackUnchanged) {
  // Texts that would change the document if pasted into YAML come back as they went in.
  RemoteStore store;
  // Pasted bare, this name would become a mapping cut off by a comment, the line break in the URL
  // would add a second `name` key, and the `~` of the next entry would read as null.
  ASSERT_TRUE(store.add({.name = "team: x #y", .url = "https://h/r.git\nname: evil", .path = "/cache/a"}).ok());
  ASSERT_TRUE(store.add({.name = "b", .url = "'quoted'", .subpath = "~", .path = "/cache/b"}).ok());
  MemoryFileSystem fs;
  ASSERT_TRUE(store.save(fs, "/cfg/registries.yaml").ok());
  EXPECT_EQ(fs.writes(), std::vector<stdfs::path>{"/cfg/registries.yaml"});
  auto text = *fs.get("/cfg/registries.yaml");
  EXPECT_NE(text.find("subpath: recipes"), std::string::npos) << text;  // the default spelled out

  auto back = RemoteStore::load(fs, "/cfg/registries.yaml");
  ASSERT_TRUE(back.ok()) << back.error().alternate();
  ASSERT_EQ(back->registries.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back->registries[i].name, store.registries[i].name);
    EXPECT_EQ(back->registries[i].url, store.registries[i].url);
    EXPECT_EQ(back->registries[i].subpath, store.registries[i].subpath);
    EXPECT_EQ(back->registries[i].path, store.registries[i].path);
  }

  RemoteStore empty;
  ASSERT_TRUE(empty.save(fs, "/cfg/empty.yaml").ok());
  auto none = RemoteStore::load(fs, "/cfg/empty.yaml");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->registries.empty());
}

TEST(RemoteStore, SaveRefusesANonUtf8PathAndWritesNothing) {
  RemoteStore store;
  // The entry goes in directly, past the checks of `add`. The byte 0xff never occurs in UTF-8, so
  // the path has no exact form as text, and the save has to fail before its first write.
  store.registries.push_back({.name = "a", .url = "u", .path = stdfs::path(std::string("/cache/\xff"))});
  MemoryFileSystem fs;
  auto r = store.save(fs, "/cfg/registries.yaml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_TRUE(fs.writes().empty());
}

// A name becomes a directory below the cache, so separators and a leading dot are refused, and a
// leading dash as well. Reserved names match by exact case, which is why `Corvane` is accepted.
// Refused entries leave the list at its two names, and only the start of each message is compared.
TEST(RemoteStore, AddRefusesReservedUnusableAndDuplicateNames) {
  RemoteStore store;
  ASSERT_TRUE(store.add({.name = "team", .url = "u1", .path = "/c/team"}).ok());
  ASSERT_TRUE(store.add({.name = "Corvane", .url = "u2", .path = "/c/Corvane"}).ok());  // case counts
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"corvane", "`corvane` is a reserved registry name and cannot be added"},
      {"builtin", "`builtin` is a reserved registry name and cannot be added"},
      {"team", "a registry named `team` is already configured"},
      {"", "a registry name cannot be empty; choose a short plain name"},
      {"a/b", "`a/b` cannot be used as a registry name: it contains `/` or `\\`"},
      {"..\\x", "`..\\x` cannot be used as a registry name: it contains `/` or `\\`"},
      {".", "`.` cannot be used as a registry name: it starts with `.`"},
      {"..", "`..` cannot be used as a registry name: it starts with `.`"},
      {".hidden", "`.hidden` cannot be used as a registry name: it starts with `.`"},
      {"-x", "`-x` cannot be used as a registry name: it starts with `-`"},
  };
  for (const auto& c : cases) {
    auto r = store.add({.name = c.name, .url = "u", .path = "/c/x"});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want);
  }
  ASSERT_EQ(store.registries.size(), 2u);

  // Dots and dashes inside a name are fine. `checkout_dir` refuses `..` by itself, without relying
  // on `add` having seen the name.
  auto dir = registry::remote::checkout_dir("/cache/registries", "my.team-1");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, stdfs::path("/cache/registries/my.team-1"));
  EXPECT_FALSE(registry::remote::checkout_dir("/cache/registries", "..").ok());
}

TEST(RemoteStore, RemoveDropsEveryEntryOfTheName) {
  RemoteStore store;
  // Assigned directly because `add` would refuse the second `a`. The result of `remove` says
  // whether anything was dropped, and the remaining entries keep their order.
  store.registries = {{.name = "a"}, {.name = "b"}, {.name = "a"}, {.name = "c"}};
  EXPECT_FALSE(store.remove("x"));
  EXPECT_EQ(store.registries.size(), 4u);
  EXPECT_TRUE(store.remove("a"));
  ASSERT_EQ(store.registries.size(), 2u);
  EXPECT_EQ(store.registries[0].name, "b");
  EXPECT_EQ(store.registries[1].name, "c");
}

// ---- the cache guard ----

TEST(RemoteStore, GuardKeepsUpdatesInsideTheCache) {
  TempDir t;
  stdfs::path cache = t / "registries";
  stdfs::create_directories(cache / "team");
  stdfs::create_directories(t / "elsewhere");
  stdfs::create_directory_symlink(t / "elsewhere", cache / "link");

  for (const stdfs::path& ok : {cache / "team", cache / "not-yet", cache / "team" / "", stdfs::path(cache.string() + "//team")}) {
    EXPECT_TRUE(RemoteStore::guard_cache_path(cache, ok).ok()) << ok;
  }
  struct Case {
    stdfs::path checkout;
    stdfs::path shown;
  };
  // `registries-old` begins with the same characters as the cache path, so the comparison has to
  // go by whole path components. The link lies inside the cache by name but leads out of it, so
  // links are resolved first and the message shows the target.
  const Case refused[] = {
      {cache / ".." / "registries" / "team", cache / ".." / "registries" / "team"},  // `..` even back inside
      {t / "missing", t / "missing"},
      {t / "registries-old", t / "registries-old"},
      {cache / "link", stdfs::canonical(t / "elsewhere")},  // named by where it leads
  };
  for (const auto& c : refused) {
    auto r = RemoteStore::guard_cache_path(cache, c.checkout);
    ASSERT_FALSE(r.ok()) << c.checkout;
    EXPECT_EQ(r.error().message(), "refusing to update " + c.shown.string() +
                                       ": it is outside the registry cache at " + cache.string());
  }
}

// ---- reading one registry ----

// Counts reads, to show that a refused name never reaches the disk.
class CountingFs : public MemoryFileSystem {
 public:
  base::Result<std::string> read_to_string(const stdfs::path& path, std::size_t max_bytes) override {
    ++reads;
    return MemoryFileSystem::read_to_string(path, max_bytes);
  }
  std::atomic<int> reads{0};
};

// Listing takes names ending in lower-case `.yaml` directly in the directory and sorts them by
// bytes, so `My_Recipe` precedes `a`. A file that cannot be parsed is listed all the same, as
// `bad` shows. `sub/c` is not listed but can be loaded by its path.
TEST(RemoteRegistry, ListsTopLevelYamlAndLoadsNestedRecipes) {
  auto fs = std::make_shared<CountingFs>();
  for (const char* f : {"a.yaml", "b.yml", "C.YAML", "My_Recipe.yaml", "sub/c.yaml"}) {
    fs->put(stdfs::path("/c/team/recipes") / f, kRecipe);
  }
  fs->put("/c/team/recipes/bad.yaml", "model: [\n");
  RemoteRegistry reg = RemoteRegistry{.name = "team", .url = "file:///srv/team", .path = "/c/team"}.with_fs(fs);

  EXPECT_EQ(reg.recipe_names(), (std::vector<std::string>{"My_Recipe", "a", "bad"}));
  // The result has two layers: an empty optional means there is no such recipe, and a filled one
  // holds either the recipe or the reason it could not be used.
  auto a = reg.load("a");
  ASSERT_TRUE(a && a->ok());
  EXPECT_EQ((*a)->name, "a");
  EXPECT_EQ((*a)->source, recipe::RecipeSource::remote("team", "file:///srv/team"));
  EXPECT_EQ((*a)->qualified_name(), "@team/a");
  auto nested = reg.load("sub/c");
  ASSERT_TRUE(nested && nested->ok());
  EXPECT_EQ((*nested)->name, "sub/c");
  auto bad = reg.load("bad");
  ASSERT_TRUE(bad.has_value());
  ASSERT_FALSE(bad->ok());
  EXPECT_EQ(bad->error().kind, recipe::RecipeError::Kind::Parse);
  EXPECT_FALSE(reg.load("absent").has_value());

  int before = fs->reads;
  // These names are turned down before the disk is touched, hence the unchanged count. Capitals
  // are among the reasons, so `My_Recipe` shows in the listing above but cannot be loaded.
  for (const char* name : {"", "../x", "a//b", "a/", "/a", "A", "My_Recipe", "sub/../a", "-a"}) {
    EXPECT_FALSE(reg.load(name).has_value()) << name;
  }
  EXPECT_EQ(fs->reads, before);

  // Without a file system a registry behaves as an empty one instead of failing.
  RemoteRegistry unbound{.name = "team", .url = "u", .path = "/c/team"};
  EXPECT_TRUE(unbound.recipe_names().empty());
  EXPECT_FALSE(unbound.load("a").has_value());
  RemoteRegistry other = RemoteRegistry{.name = "x", .subpath = "elsewhere", .path = "/c/team"}.with_fs(fs);
  EXPECT_TRUE(other.recipe_names().empty());
}

// ---- git command lines, and the real thing ----

TEST(GitCommandLines, AreExactArgumentVectors) {
  // The `--` ends the options, so a URL such as `-u` stays an operand. `--depth 1` asks for the
  // latest commit alone.
  EXPECT_EQ(registry::remote::git_clone_argv("-u", "/c/-team"),
            (std::vector<std::string>{"git", "clone", "--depth", "1", "--", "-u", "/c/-team"}));
  // `-C` changes into the checkout, and the relative `--git-dir=.git` then keeps git from
  // searching parent directories for a repository when the checkout has none. The second command
  // needs the `FETCH_HEAD` that the first one writes.
  auto update = registry::remote::git_update_argv("/c/team");
  EXPECT_EQ(update[0], (std::vector<std::string>{"git", "-C", "/c/team", "--git-dir=.git", "fetch", "--depth", "1",
                                                 "origin"}));
  EXPECT_EQ(update[1],
            (std::vector<std::string>{"git", "-C", "/c/team", "--git-dir=.git", "reset", "--hard", "FETCH_HEAD"}));
  // Index 6 is the destination, the last argument. The invalid byte 0xff becomes the replacement
  // character U+FFFD, three bytes in UTF-8, rather than an error.
  EXPECT_EQ(registry::remote::git_clone_argv("u", stdfs::path(std::string("/c/\xff")))[6], "/c/\xef\xbf\xbd");
  EXPECT_EQ(registry::remote::default_subpath(), "recipes");
}

// A source repository made by the test, committed to with a fixed identity.
class GitRegistry : public ::testing::Test {
 protected:
  // Identity and signing are set on the command line, so commits do not depend on what the user
  // has configured for them. A failed assertion ends only this helper, not the test that called
  // it.
  void git(const stdfs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.org",
                                     "-c", "commit.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runner.run(argv);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->code, 0) << r->stderr;
  }
  void commit(const std::string& message) {
    git(source, {"add", "-A"});
    git(source, {"commit", "-q", "-m", message});
  }
  io::process::ProcessOutput run(const std::vector<std::string>& argv) {
    auto r = runner.run(argv);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : io::process::ProcessOutput{};
  }
  void SetUp() override {
    stdfs::create_directories(source);
    git(source, {"init", "-q"});
    write_file(source / "recipes" / "alpha.yaml", kRecipe);
    write_file(source / "recipes" / "family" / "beta.yaml", kRecipe);
    commit("first");
  }

  // Declared first because `source` and `cache` are built from it; members are initialised in
  // order of declaration.
  TempDir t;
  stdfs::path source = t / "source";
  stdfs::path cache = t / "cache" / "registries";
  io::process::StdProcessRunner runner;
  std::shared_ptr<io::fs::StdFileSystem> fs = std::make_shared<io::fs::StdFileSystem>();
};

TEST_F(GitRegistry, ClonesThenUpdatesFromFileUrlsAndPlainPaths) {
  for (const std::string& url : {"file://" + source.string(), source.string()}) {
    SCOPED_TRACE(url);
    std::string name = url.starts_with("file:") ? "by-url" : "by-path";
    auto dest = registry::remote::checkout_dir(cache, name);
    ASSERT_TRUE(dest.ok());
    auto cloned = run(registry::remote::git_clone_argv(url, *dest));
    ASSERT_EQ(cloned.code, 0) << cloned.stderr;

    RemoteRegistry reg = RemoteRegistry{.name = name, .url = url, .path = *dest}.with_fs(fs);
    EXPECT_EQ(reg.recipe_names(), std::vector<std::string>{"alpha"});
    ASSERT_TRUE(reg.load("family/beta").has_value());
    EXPECT_TRUE(reg.load("family/beta")->ok());
    EXPECT_FALSE(reg.load("gamma").has_value());
    ASSERT_TRUE(RemoteStore::guard_cache_path(cache, *dest).ok());
  }

  // The second commit adds `gamma` and removes `alpha`, so a listing of `gamma` alone shows that
  // the update deletes files as well as adding them.
  write_file(source / "recipes" / "gamma.yaml", kRecipe);
  stdfs::remove(source / "recipes" / "alpha.yaml");
  commit("second");
  // A local edit in the checkout is discarded by the update.
  write_file(cache / "by-url" / "recipes" / "family" / "beta.yaml", "model: [\n");
  for (const char* name : {"by-url", "by-path"}) {
    for (const auto& argv : registry::remote::git_update_argv(cache / name)) {
      auto out = run(argv);
      ASSERT_EQ(out.code, 0) << name << ": " << out.stderr;
    }
    RemoteRegistry reg = RemoteRegistry{.name = name, .url = "u", .path = cache / name}.with_fs(fs);
    EXPECT_EQ(reg.recipe_names(), std::vector<std::string>{"gamma"}) << name;
    ASSERT_TRUE(reg.load("family/beta").has_value());
    EXPECT_TRUE(reg.load("family/beta")->ok()) << name;
  }
}

TEST_F(GitRegistry, ARegistryWithoutItsSubdirectoryHoldsNothing) {
  // The clone holds `recipes`, but the registry looks in `models`; a missing directory makes an
  // empty registry, not an error.
  auto out = run(registry::remote::git_clone_argv("file://" + source.string(), cache / "team"));
  ASSERT_EQ(out.code, 0) << out.stderr;
  RemoteRegistry reg = RemoteRegistry{.name = "team", .url = "u", .subpath = "models", .path = cache / "team"}.with_fs(fs);
  EXPECT_TRUE(reg.recipe_names().empty());
  EXPECT_FALSE(reg.load("alpha").has_value());
}

TEST_F(GitRegistry, AUrlThatLooksLikeAnOptionIsOnlyEverAUrl) {
  stdfs::path marker = t / "ran";
  // Read as an option, this text would make git run `touch` and create the marker. After `--` it
  // is a repository name that does not exist, so the clone fails and the marker never appears.
  auto out = run(registry::remote::git_clone_argv("--upload-pack=touch " + marker.string(), cache / "x"));
  EXPECT_NE(out.code, 0);
  EXPECT_FALSE(stdfs::exists(marker));
}

TEST_F(GitRegistry, RecipesThatLeaveTheCheckoutOrAreNotFilesAreSkipped) {
  write_file(t / "browser.token", "secret");
  // One link points out of the checkout by an absolute path, the other to a neighbour in the same
  // directory. Git stores links as links, so both arrive in the clone.
  stdfs::create_symlink(t / "browser.token", source / "recipes" / "token.yaml");
  stdfs::create_symlink("alpha.yaml", source / "recipes" / "same.yaml");
  commit("links");
  auto out = run(registry::remote::git_clone_argv("file://" + source.string(), cache / "team"));
  ASSERT_EQ(out.code, 0) << out.stderr;
  stdfs::path recipes = cache / "team" / "recipes";
  ASSERT_EQ(mkfifo((recipes / "fifo.yaml").c_str(), 0600), 0);  // would block a plain read
  // `/dev/zero` is both outside the checkout and not a regular file; the expected reason is the
  // first, so the place is checked before the kind.
  stdfs::create_symlink("/dev/zero", recipes / "zero.yaml");

  write_file(recipes / "huge.yaml", "model: m\ncontainer: c\ndescription: " + std::string(yaml::kMaxDocumentBytes, 'x'));

  // Each refusal says why, naming the file; none is mistaken for a missing recipe.
  RemoteRegistry reg = RemoteRegistry{.name = "team", .url = "u", .path = cache / "team"}.with_fs(fs);
  const std::string outside = ": it lies outside " + (cache / "team").string();
  const std::string special = ": it is not a regular file";
  const std::pair<const char*, std::string> refused[] = {
      {"token", outside},
      {"zero", outside},
      {"fifo", special},
      {"huge", ": it is larger than 262144 bytes"},
  };
  for (const auto& [name, why] : refused) {
    auto r = reg.load(name);
    ASSERT_TRUE(r.has_value()) << name;
    ASSERT_FALSE(r->ok()) << name;
    EXPECT_EQ(r->error().kind, recipe::RecipeError::Kind::Refused);
    EXPECT_EQ(recipe::to_string(r->error()),
              fmt::format("{}: refusing to read {}{}", name, (recipes / (std::string(name) + ".yaml")).string(), why));
    EXPECT_FALSE(reg.readable(name)) << name;
  }
  ASSERT_TRUE(reg.load("same").has_value());  // a link that stays inside is followed
  EXPECT_TRUE(reg.load("same")->ok());
  EXPECT_TRUE(reg.readable("same"));
  EXPECT_FALSE(reg.load("absent").has_value());

  // A subpath that climbs out of the checkout reads nothing there either.
  write_file(t / "outside" / "alpha.yaml", kRecipe);
  // From `cache/registries/team`, three steps up reach the temporary directory, which holds
  // `outside`. The existence check below proves the file is really there, so the refusal is about
  // its place and not about a missing file.
  RemoteRegistry climbing =
      RemoteRegistry{.name = "team", .url = "u", .subpath = "../../../outside", .path = cache / "team"}.with_fs(fs);
  EXPECT_TRUE(stdfs::exists(cache / "team" / climbing.subpath / "alpha.yaml"));
  auto climbed = climbing.load("alpha");
  ASSERT_TRUE(climbed.has_value());
  ASSERT_FALSE(climbed->ok());
  EXPECT_NE(recipe::to_string(climbed->error()).find(": it lies outside"), std::string::npos);
}

}  // namespace
