/*
 * Runs the registry commands add, list, update and remove against a scratch configuration
 * directory and cache. Tests that need a checkout use the real git on a local repository, while
 * those about refusals, exact arguments or failures use a scripted runner that records its calls.
 * Each command gets a context built from the one shared host, whose output text keeps growing, so
 * tests clear it between commands. Results are checked in that output, in the error message, on
 * disk, and by loading the saved list again.
 */
#include "cli/commands/registry.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/fake_host.hpp"
#include "support/fake_process.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeHost;
using testsupport::read_file;
using testsupport::ScriptedRunner;
using testsupport::TempDir;
using testsupport::write_file;

// `note` fills the braces with the registry name; `add` must print this after its `added` line.
constexpr const char* kNote =
    "note: recipes from `{}` are never trusted. corvanectl will refuse any that carry\n"
    "executable-content keys, exactly as it does for built-in recipes.\n";

// Runs git for the test itself, failing the test when it does not succeed.
void git(const std::vector<std::string>& args) {
  // Name, email and default branch are given on the command line so that commits work on a machine
  // without any git configuration. Git takes `-c` only before the subcommand, hence the caller's
  // words are appended after these.
  std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid",
                                "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  io::process::StdProcessRunner runner;
  auto o = runner.run(argv);
  // The ASSERT macros return from the function they stand in, which is why this helper returns
  // void.
  ASSERT_TRUE(o.ok());
  ASSERT_EQ(o->code, 0) << o->stderr;
}

// A configuration directory and a cache base of their own, and a repository of recipes.
struct RegistryCommands : ::testing::Test {
  // Declared first because the paths below are initialised from it, in order of declaration.
  TempDir tmp;
  stdfs::path config = tmp / "config";
  // Must match what the program derives from `XDG_CACHE_HOME`, which the constructor sets to `tmp
  // / "cache"`.
  stdfs::path cache = tmp / "cache" / "corvanectl" / "registries";
  // Does not exist until `make_origin` is called.
  stdfs::path origin = tmp / "origin";
  io::process::StdProcessRunner runner;
  FakeHost host;
  // An alias of the host's buffer, so it has to be declared after `host`; clearing it clears what
  // the host has collected.
  std::string& out = host.out_text;

  // Git works on the real disk, so the host must see real files too. Both variables point into the
  // scratch directory, which keeps the tests out of the user's own configuration and cache.
  RegistryCommands() {
    host.real_files();
    host.environment.set("CORVANECTL_CONFIG_DIR", config.string());
    host.environment.set("XDG_CACHE_HOME", (tmp / "cache").string());
  }
  // The commands' surroundings, with git run by `r`.
  commands::Context on(io::process::ProcessRunner& r) {
    // Switches the one host over to `r`, so the latest call decides which runner is in use. Pass a
    // runner that outlives the command.
    host.use_runner(r);
    return commands::Context{host, config::config_dir(host.env())};
  }
  commands::Context ctx() { return on(runner); }

  void make_origin() {
    // The file has to exist before the commit, because a clone of an empty repository would bring
    // no recipe. The directory's path serves as the URL, so no network is needed.
    write_file(origin / "recipes" / "one.yaml", "name: one\n");
    git({"init", "-q", origin.string()});
    git({"-C", origin.string(), "add", "."});
    git({"-C", origin.string(), "commit", "-q", "-m", "first"});
  }
  base::Status add(const std::string& name, const std::string& url, const std::string& subpath = "recipes") {
    return commands::registry::add(ctx(), {.name = name, .url = url, .subpath = subpath});
  }
  // The raw text of the saved list, for tests that require it to stay unchanged to the byte.
  std::string list_file() const { return read_file(config / "registries.yaml"); }
};

std::string note(const std::string& name) { return fmt::format(kNote, name); }

TEST_F(RegistryCommands, BadNamesAndSubpathsAreRefusedBeforeAnything) {
  ScriptedRunner nothing;
  // An unreadable list would fail the command too; these must fail before it is read.
  write_file(config / "registries.yaml", "registries: [oops");
  // The first cases break the rules for names, the ones named `ok` those for subpaths.
  // `recipes/..` is refused though it would lead no further than the checkout itself. An empty
  // name cannot be quoted, so there the word `empty` is looked for.
  struct Case {
    const char* name;
    const char* subpath;
    const char* mentions;  // what the error names
  } cases[] = {{"", "recipes", "empty"},        {"a/b", "recipes", "`a/b`"},    {"a\\b", "recipes", "`a\\b`"},
               {".", "recipes", "`.`"},         {"..", "recipes", "`..`"},      {"-x", "recipes", "`-x`"},
               {".hidden", "recipes", "`.hidden`"}, {"ok", "/etc", "`/etc`"},   {"ok", "../up", "`../up`"},
               {"ok", "a/../../b", "`a/../../b`"}, {"ok", "recipes/..", "`recipes/..`"}};
  for (const auto& c : cases) {
    auto r = commands::registry::add(on(nothing), {.name = c.name, .url = "u", .subpath = c.subpath});
    ASSERT_FALSE(r.ok()) << c.name << " " << c.subpath;
    EXPECT_NE(r.error().message().find(c.mentions), std::string::npos) << r.error().message();
  }
  // Refused means without a trace: no git call, no output and no cache directory.
  EXPECT_TRUE(nothing.calls().empty());
  EXPECT_EQ(out, "");
  EXPECT_FALSE(stdfs::exists(tmp / "cache"));
}

TEST_F(RegistryCommands, AddClonesListsAndSavesTheEntry) {
  make_origin();
  ASSERT_TRUE(add("team", origin.string()).ok());
  EXPECT_EQ(out, "cloning " + origin.string() + " ...\nadded `team`\n" + note("team"));
  EXPECT_TRUE(stdfs::exists(cache / "team" / "recipes" / "one.yaml"));

  // Reads the list back from disk, which proves that the entry was saved and not merely reported.
  auto loaded = commands::registry::load_store(ctx());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->store.registries.size(), 1u);
  const auto& e = loaded->store.registries[0];
  EXPECT_EQ(e.name, "team");
  EXPECT_EQ(e.url, origin.string());
  EXPECT_EQ(e.subpath, "recipes");
  // The checkout's place follows from the name, not from the URL.
  EXPECT_EQ(e.path, cache / "team");

  out.clear();
  ASSERT_TRUE(commands::registry::list(ctx()).ok());
  EXPECT_EQ(out,
            "NAME          KIND      SOURCE\n"
            "corvane       builtin   compiled into corvanectl 0.1.1\n"
            "team          remote    " +
                origin.string() +
                "\n\nRemote registries supply recipe data only. They cannot cause a command to run:\n"
                "recipes carrying executable-content keys are refused wherever they come from.\n");
}

TEST_F(RegistryCommands, ReservedAndDuplicateNamesCloneNothing) {
  // Written by hand so that `team` is already taken without any clone being made.
  write_file(config / "registries.yaml",
             "registries:\n- name: team\n  url: u\n  subpath: recipes\n  path: " + (cache / "team").string() + "\n");
  std::string before = list_file();
  ScriptedRunner nothing;
  for (auto [name, text] : {std::pair{"corvane", "`corvane` is a reserved registry name and cannot be added"},
                            std::pair{"builtin", "`builtin` is a reserved registry name and cannot be added"},
                            std::pair{"team", "a registry named `team` is already configured"}}) {
    auto r = commands::registry::add(on(nothing), {.name = name, .url = "u"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), text);
  }
  EXPECT_TRUE(nothing.calls().empty());
  // A refused name must not even cause the list to be rewritten.
  EXPECT_EQ(list_file(), before);
}

TEST_F(RegistryCommands, ExistingCloneOfTheSameRepositoryIsReused) {
  make_origin();
  // Four spellings of one repository: `team` is cloned from `shared.git` and added as `shared`,
  // `mirror` is cloned from `shared.git/` and added as `shared.git//`. All of them normalise to
  // the path ending in `shared`, so both clones count as the same repository.
  std::string bare = (tmp / "shared.git").string();
  git({"clone", "-q", "--bare", origin.string(), bare});
  git({"clone", "-q", bare, (cache / "team").string()});
  git({"clone", "-q", bare + "/", (cache / "mirror").string()});
  for (auto [name, url] : {std::pair{"team", (tmp / "shared").string()}, std::pair{"mirror", bare + "//"}}) {
    out.clear();
    ASSERT_TRUE(add(name, url).ok()) << name;
    // The message begins with `reusing` and has no `cloning` line, which shows that the existing
    // directory was taken.
    EXPECT_EQ(out, "reusing the clone already at " + (cache / name).string() +
                             " \u2014 run `corvanectl registry update " + name + "` to refresh it\nadded `" + name +
                             "`\n" + note(name));
  }
  auto loaded = commands::registry::load_store(ctx());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->store.registries.size(), 2u);
}

TEST_F(RegistryCommands, ForeignDirectoryIsNeverReplaced) {
  make_origin();
  // A directory with a file but no git data, against `other`, a real clone of a different
  // repository. Both must be refused, each with its own wording for what is held.
  write_file(cache / "plain" / "file.txt", "mine");
  git({"clone", "-q", origin.string(), (cache / "other").string()});
  struct Case {
    const char* name;
    std::string held;
  } cases[] = {{"plain", "something that is not a git checkout"}, {"other", origin.string()}};
  for (const auto& c : cases) {
    auto r = add(c.name, "https://example.invalid/else.git");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), (cache / c.name).string() + " already holds a clone of " + c.held +
                                       ", not https://example.invalid/else.git.\nDelete that directory or choose "
                                       "another registry name; corvanectl will not replace a checkout it did not "
                                       "make in this run.");
  }
  // The user's file survives, and since nothing was added the list file is not created.
  EXPECT_EQ(read_file(cache / "plain" / "file.txt"), "mine");
  EXPECT_FALSE(stdfs::exists(config / "registries.yaml"));
}

TEST_F(RegistryCommands, FailedCloneLeavesTheListAsItWas) {
  write_file(config / "registries.yaml", "registries: []\n");
  auto r = add("team", (tmp / "no-such-repo").string());
  ASSERT_FALSE(r.ok());
  // 128 is the status git gives for fatal errors. The entry may be saved only after the clone has
  // succeeded, so the list keeps its old text.
  EXPECT_EQ(r.error().message(), "`git clone` failed with status 128; registry not added");
  EXPECT_EQ(list_file(), "registries: []\n");
}

TEST_F(RegistryCommands, EntryIsStoredAsTypedNeverReadAsYaml) {
  // Text that would change the list if it were pasted into YAML.
  std::string url = "file:///srv/r # x\npath: /etc\nsubpath: .";
  ScriptedRunner cloned;
  // Git only appears to succeed and creates no files, so this test is about the saved entry and
  // the arguments alone.
  cloned.on_program("git", ScriptedRunner::ok());
  ASSERT_TRUE(commands::registry::add(on(cloned), {.name = "odd: name", .url = url, .subpath = "a: b"}).ok());
  auto loaded = commands::registry::load_store(ctx());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->store.registries.size(), 1u);
  EXPECT_EQ(loaded->store.registries[0].name, "odd: name");
  EXPECT_EQ(loaded->store.registries[0].url, url);
  EXPECT_EQ(loaded->store.registries[0].subpath, "a: b");
  EXPECT_EQ(loaded->store.registries[0].path, cache / "odd: name");
  // The URL stays a single argument despite its spaces and newlines, and the `--` before it stops
  // git from reading a URL that starts with a dash as an option.
  EXPECT_EQ(cloned.argvs(), (std::vector<std::vector<std::string>>{
                                {"git", "clone", "--depth", "1", "--", url, (cache / "odd: name").string()}}));
}

TEST_F(RegistryCommands, ListWithoutRemoteRegistries) {
  // No list file has been written here; a missing one counts as an empty list, not as an error.
  ASSERT_TRUE(commands::registry::list(ctx()).ok());
  EXPECT_EQ(out,
            "NAME          KIND      SOURCE\n"
            "corvane       builtin   compiled into corvanectl 0.1.1\n"
            "\nNo remote registries configured. Recipes ship inside corvanectl, so a fresh\n"
            "install needs no network access at all.\n");
}

TEST_F(RegistryCommands, RemoveForgetsButKeepsTheClone) {
  make_origin();
  ASSERT_TRUE(add("team", origin.string()).ok());
  out.clear();

  // Removing an unknown name fails and leaves the list usable, as the removal of `team` just after
  // it shows.
  auto missing = commands::registry::remove(ctx(), {.name = "nope"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no registry named `nope`");

  ASSERT_TRUE(commands::registry::remove(ctx(), {.name = "team"}).ok());
  EXPECT_EQ(out, "removed `team`\nits clone is still on disk at " + (cache / "team").string() +
                           "; delete it yourself if you want the space back\n");
  EXPECT_TRUE(stdfs::exists(cache / "team" / "recipes" / "one.yaml"));
  auto loaded = commands::registry::load_store(ctx());
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->store.registries.empty());
}

TEST_F(RegistryCommands, UpdateFetchesNewRecipes) {
  make_origin();
  ASSERT_TRUE(add("team", origin.string()).ok());
  // Committed after the clone, so `two.yaml` can reach the cache only through the update.
  write_file(origin / "recipes" / "two.yaml", "name: two\n");
  git({"-C", origin.string(), "add", "."});
  git({"-C", origin.string(), "commit", "-q", "-m", "second"});
  out.clear();
  // Without a name, update goes through all configured registries.
  ASSERT_TRUE(commands::registry::update(on(runner), {}).ok());
  EXPECT_EQ(out, "updating team ... done\n");
  // The working tree has to move to the new commit; a fetch alone would not make this file appear.
  EXPECT_EQ(read_file(cache / "team" / "recipes" / "two.yaml"), "name: two\n");
}

TEST_F(RegistryCommands, UpdateWithNothingConfigured) {
  ASSERT_TRUE(commands::registry::update(on(runner), {}).ok());
  EXPECT_EQ(out, "no remote registries configured; nothing to update\n");
  // Having nothing to update is a success, but a name that is not in the list is an error even
  // when the list is empty.
  auto r = commands::registry::update(on(runner), {.name = "team"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no registry named `team`");
}

TEST_F(RegistryCommands, UpdateStopsAtTheFirstFailure) {
  make_origin();
  ASSERT_TRUE(add("a", origin.string()).ok());
  ASSERT_TRUE(add("b", origin.string()).ok());
  // Takes the source away so that the real git fails as well in the second half.
  stdfs::remove_all(origin);
  out.clear();
  ScriptedRunner failing;
  // The two closing newlines must be trimmed, as the expected message ends right after
  // `repository.`.
  failing.on_program("git", ScriptedRunner::exit(128, "fatal: could not read from remote repository.\n\n"));
  auto r = commands::registry::update(on(failing), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "`git -C " + (cache / "a").string() +
                                     " --git-dir=.git fetch --depth 1 origin` failed: fatal: could not read from "
                                     "remote repository.");
  EXPECT_EQ(out, "updating a ... failed\n");
  // One call in all: `a` failed at its fetch, and `b` was not tried.
  EXPECT_EQ(failing.calls().size(), 1u);

  // The same with the real git, whose own words end up in the error.
  out.clear();
  // Naming `b` leaves `a` out, so the output has a line for `b` only.
  auto real = commands::registry::update(on(runner), {.name = "b"});
  ASSERT_FALSE(real.ok());
  EXPECT_NE(real.error().message().find(" --git-dir=.git fetch --depth 1 origin` failed: "), std::string::npos);
  EXPECT_EQ(out, "updating b ... failed\n");
}

TEST_F(RegistryCommands, UpdateRefusesACheckoutOutsideTheCache) {
  // An entry as someone could write it by hand, since `add` itself puts checkouts inside the
  // cache.
  write_file(config / "registries.yaml",
             "registries:\n- name: evil\n  url: u\n  path: " + (tmp / "elsewhere").string() + "\n");
  ScriptedRunner nothing;
  auto r = commands::registry::update(on(nothing), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "refusing to update " + (tmp / "elsewhere").string() +
                                     ": it is outside the registry cache at " + cache.string());
  EXPECT_TRUE(nothing.calls().empty());
  // Not even `updating evil` is printed, so the path is checked before any progress text or git
  // call.
  EXPECT_EQ(out, "");
}

TEST(RegistryUrl, TrailingSlashesAndGitSuffixesDoNotCount) {
  // Outer spaces go first, then closing slashes, then repeated `.git` endings. `/srv/r/.git/`
  // loses its slash and then `.git`, giving `/srv/r/`: a slash uncovered by removing the suffix
  // stays.
  for (auto [in, want] : {std::pair{" https://h/r.git/ ", "https://h/r"}, std::pair{"https://h/r//", "https://h/r"},
                          std::pair{"https://h/r.git.git", "https://h/r"}, std::pair{"/srv/r/.git/", "/srv/r/"},
                          std::pair{"https://h/r", "https://h/r"}}) {
    EXPECT_EQ(commands::registry::normalise_url(in), want) << in;
  }
}

}  // namespace
