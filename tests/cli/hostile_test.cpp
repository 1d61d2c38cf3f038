// The built executable against a hostile registry and odd files where its configuration
// should be: recipes that would grow without bound, files that are not files, escapes
// meant for the terminal, and output that cannot be written. Each registry is a real git
// repository cloned by `registry add`.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/git.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

struct Ran {
  int status = -1;  // the exit status; -1 when a signal ended it or it was killed
  std::string out, err;
  long max_rss_kb = 0;
};

enum class Stdout { File, Full, Closed };

// Runs the built corvanectl with exactly `env` as its environment, optionally as the
// unprivileged test user, measuring its peak memory. One that has not ended after 60 s is
// killed: a hang shows as a failure, not as a test that never ends.
Ran run_exe(const std::vector<std::string>& args, const std::vector<std::string>& env, Stdout out = Stdout::File,
            bool as_other_user = false) {
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  const std::string out_path = out == Stdout::Full ? "/dev/full" : (dir / "out").string();
  const std::string err_path = (dir / "err").string();
  std::vector<std::string> words = {CORVANECTL_EXE};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    if (as_other_user && geteuid() == 0) {
      if (setgid(testsupport::kOtherUid) != 0 || setuid(testsupport::kOtherUid) != 0) _exit(126);
    }
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    dup2(in, STDIN_FILENO);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    if (out == Stdout::Closed) close(STDOUT_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  Ran r;
  int status = 0;
  struct rusage usage {};
  for (int waited_ms = 0;; waited_ms += 10) {
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (waited_ms >= 60000) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      ADD_FAILURE() << "corvanectl did not end within 60 s: " << words[1];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (out != Stdout::Full && stdfs::exists(dir / "out")) r.out = read_file(dir / "out");
  r.err = read_file(err_path);
  r.max_rss_kb = usage.ru_maxrss;
  return r;
}

const std::string kHead = "model: org/model\ncontainer: img:1\nruntime: corvane\n";

// Bytes a terminal would act on: any C0 control but the line feed, DEL, and the C1 controls
// and bidirectional controls in their UTF-8 forms.
bool has_terminal_controls(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return true;
    if (text.compare(i, 3, "\u202e") == 0 || text.compare(i, 3, "\u2067") == 0) return true;
  }
  return false;
}

// A machine of its own (configuration directory, cache, home) with the registry `lab`: a
// git repository holding hostile recipes beside ordinary ones, and `lab2` holding one name
// that `lab` holds too.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(t.path().c_str(), 0755);
    stdfs::create_directories(home);
    stdfs::path recipes = t / "origin" / "recipes";
    write_file(recipes / "labmodel.yaml", kHead);
    // One long scalar behind an anchor, repeated: few nodes, many bytes.
    const std::string scalar(200 * 1024, 'x');
    std::string aliases;
    for (int i = 0; i < 50; ++i) aliases += "  - *big\n";
    write_file(recipes / "bomb.yaml", kHead + "description: &big " + scalar + "\nlist:\n" + aliases);
    // The same made of 2 MB and 5000 aliases, and a plain 3 MB file.
    std::string huge_aliases;
    for (int i = 0; i < 5000; ++i) huge_aliases += "  - *big\n";
    write_file(recipes / "hugebomb.yaml",
               kHead + "description: &big " + std::string(2 << 20, 'x') + "\nlist:\n" + huge_aliases);
    write_file(recipes / "big.yaml", kHead + "description: " + std::string(3 << 20, 'x') + "\n");
    stdfs::create_symlink("/etc/passwd", recipes / "passwd.yaml");
    write_file(recipes / "escapes.yaml",
               "model: \"org/m\\e]52;c;cm0gLXJmIH4=\\a\"\ncontainer: \"img:1\\e[2J\"\nruntime: \"other\\e[1A\\rlaunchable:  "
               "yes\"\ndescription: \"fine\\e[1A\\e[2Klaunchable:  yes\\u202e\\nsecond line\\u0085\"\n"
               "defaults:\n  \"\\e[31mkey\": \"\\e]0;title\\avalue\"\n");
    write_file(recipes / "escerr.yaml", kHead + "defaults:\n  \"\\e[31mk\": 1\n  \"\\e[31mk\": 2\n");
    testsupport::commit_tree(t / "origin");
    write_file(t / "origin2" / "recipes" / "labmodel.yaml", kHead);
    testsupport::commit_tree(t / "origin2");
    for (const char* name : {"lab", "lab2"}) {
      std::string origin = (t / (std::string("origin") + (name[3] ? "2" : ""))).string();
      Ran added = run({"registry", "add", name, "file://" + origin});
      ASSERT_EQ(added.status, 0) << added.err;
    }
  }

  std::vector<std::string> env() const {
    return {"CORVANECTL_CONFIG_DIR=" + config.string(), "XDG_CACHE_HOME=" + (t / "cache").string(),
            "HOME=" + home.string(), "HF_HOME=" + (home / "hf").string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  }
  Ran run(const std::vector<std::string>& args, Stdout out = Stdout::File, bool as_other_user = false) const {
    return run_exe(args, env(), out, as_other_user);
  }
  stdfs::path checkout(const std::string& name) const { return t / "cache" / "corvanectl" / "registries" / name; }

  TempDir t;
  stdfs::path config = t / "config";
  stdfs::path home = t / "home";
  stdfs::path list_file = config / "registries.yaml";
};

// Peak memory well above what reading any recipe takes here, and far below what the
// bombs grew to before they were bounded (gigabytes).
constexpr long kMemoryCeilingKb = 400 * 1024;

TEST_F(Hostile, RecipesThatWouldGrowWithoutBoundAreRefusedInBoundedMemory) {
  const std::string file = (checkout("lab") / "recipes").string() + "/";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // what standard error begins with
  };
  const std::vector<Case> cases = {
      {{"show", "@lab/bomb"}, 1,
       "error: bomb: could not parse recipe file " + file +
           "bomb.yaml: aliases expand the document by more than 262144 bytes; refusing it"},
      {{"show", "@lab/hugebomb"}, 1,
       "error: hugebomb: refusing to read " + file + "hugebomb.yaml: it is larger than 262144 bytes\n"},
      {{"show", "@lab/big"}, 1, "error: big: refusing to read " + file + "big.yaml: it is larger than 262144 bytes\n"},
      {{"list"}, 0, ""},
      {{"list", "--all"}, 0, ""},
      {{"search", "x"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    Ran r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_LT(r.max_rss_kb, kMemoryCeilingKb);
  }
  // The listing skips what it cannot read and still shows the rest.
  EXPECT_NE(run({"list", "--registry", "lab"}).out.find("labmodel"), std::string::npos);
}

// What stands where registries.yaml should be is read only when it is a regular file; all
// else is an error naming it, found without waiting, and nothing is written over it.
TEST_F(Hostile, AListThatIsNotARegularFileIsAnErrorAndStaysAsItWas) {
  const std::string saved = read_file(list_file);
  write_file(t / "elsewhere.yaml", saved);
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a link to /dev/zero", [&] { stdfs::create_symlink("/dev/zero", list_file); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(list_file.c_str(), 0600), 0); }},
      {"a directory", [&] { stdfs::create_directory(list_file); }},
      {"a socket",
       [&] {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::string p = list_file.string();
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         std::copy(p.begin(), p.end(), addr.sun_path);
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         close(fd);
       }},
  };
  const std::string error = "error: refusing to read " + list_file.string() + ": it is not a regular file\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(list_file);
    c.make();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"registry", "list"},
                                                 {"list"},
                                                 {"registry", "add", "new", "file:///nowhere"},
                                                 {"registry", "remove", "lab"}}) {
      Ran r = run(args);
      EXPECT_EQ(r.status, 1) << args.front();
      EXPECT_EQ(r.err, error) << args.front();
      EXPECT_EQ(r.out, "");
    }
    stdfs::file_status st = stdfs::symlink_status(list_file);
    EXPECT_FALSE(stdfs::is_regular_file(st));
  }
  // A link to a regular file is followed.
  stdfs::remove_all(list_file);
  stdfs::create_symlink(t / "elsewhere.yaml", list_file);
  Ran linked = run({"registry", "list"});
  EXPECT_EQ(linked.status, 0) << linked.err;
  EXPECT_NE(linked.out.find("lab2"), std::string::npos);
}

// A list this user cannot read is an error, and an add or remove leaves it as it was.
TEST_F(Hostile, AnUnreadableListIsAnErrorAndIsLeftUntouched) {
  const std::string saved = read_file(list_file);
  stdfs::path shut = t / "shut";
  write_file(shut / "registries.yaml", saved);
  stdfs::remove(list_file);
  stdfs::create_symlink(shut / "registries.yaml", list_file);
  chmod(shut.c_str(), 0000);
  // When the suite runs as root, the commands run as the test user, who owns the
  // configuration directory and cache but may not enter `shut`.
  if (geteuid() == 0) {
    for (const auto& entry : stdfs::recursive_directory_iterator(t.path()))
      if (entry.path() != shut && entry.path().parent_path() != shut)
        (void)lchown(entry.path().c_str(), testsupport::kOtherUid, testsupport::kOtherUid);
  }
  const std::string error = "error: could not read " + list_file.string() + "\n  caused by: Permission denied (os error 13)\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"registry", "list"},
                                               {"list"},
                                               {"registry", "add", "new", "file:///nowhere"},
                                               {"registry", "remove", "lab"}}) {
    Ran r = run(args, Stdout::File, true);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.err, error) << args.back();
  }
  chmod(shut.c_str(), 0755);
  EXPECT_TRUE(stdfs::is_symlink(list_file));
  EXPECT_EQ(read_file(shut / "registries.yaml"), saved);
}

// `run` first warns when the disk holding the model cache is short of a model's room: that is
// the test machine's disk, not what these tests look at.
std::string without_space_warning(std::string err) {
  const std::size_t end = err.find('\n');
  if (err.rfind("warning: only ", 0) == 0 && err.find(" GB free on ") < end) err.erase(0, end + 1);
  return err;
}

TEST_F(Hostile, OutputThatCannotBeWrittenIsAnError) {
  const std::string full = "error: writing standard output\n  caused by: No space left on device (os error 28)\n";
  const std::string closed = "error: writing standard output\n  caused by: Bad file descriptor (os error 9)\n";
  struct Case {
    std::vector<std::string> args;
    Stdout out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--version"}, Stdout::Full, full},
      {{"--help"}, Stdout::Full, full},
      {{"list"}, Stdout::Full, full},
      {{"search", "qwen"}, Stdout::Full, full},
      {{"show", "@lab/labmodel"}, Stdout::Full, full},
      {{"registry", "list"}, Stdout::Full, full},
      {{"run", "@lab/labmodel", "--print"}, Stdout::Full, full},
      {{"--version"}, Stdout::Closed, closed},
      {{"list"}, Stdout::Closed, closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Ran r = run(c.args, c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(without_space_warning(r.err), c.err);
  }
  // A command that failed keeps its own error.
  Ran failed = run({"show", "nope"}, Stdout::Full);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err.rfind("error: no recipe named `nope`", 0), 0u) << failed.err;
}

// Nothing a registry says reaches the terminal as a control: not in a recipe's fields, not
// in an error quoting it, not in a registry name.
TEST_F(Hostile, EscapesFromARegistryAreNeutralisedOnOutput) {
  const std::string saved = read_file(list_file);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string must_hold;  // on the stream that carries the text
  };
  const std::vector<Case> cases = {
      {{"show", "@lab/escapes"}, 0, "launchable:  no — recipe targets runtime `otherlaunchable:  yes`"},
      {{"list", "--all"}, 0, "escapes"},
      {{"search", "org/m"}, 0, "escapes  org/m"},
      {{"show", "@lab/escerr"}, 1, "duplicate entry with key `k`"},
      {{"registry", "add", "bad\x1b]0;x\aname", "file:///nowhere"}, 1,
       "\"bad\\u{1b}]0;x\\u{7}name\" cannot be used as a registry name: it contains control characters"},
      {{"registry", "add", "rtl\u202ename", "file:///nowhere"}, 1, "cannot be used as a registry name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Ran r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(has_terminal_controls(r.out)) << r.out;
    EXPECT_FALSE(has_terminal_controls(r.err)) << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.must_hold), std::string::npos) << r.out << r.err;
  }
  Ran show = run({"show", "@lab/escapes"});
  EXPECT_NE(show.out.find("\ndescription:\n  finelaunchable:  yes\n  second line\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("\nsettings:\n  key: value\n"), std::string::npos) << show.out;
  EXPECT_EQ(read_file(list_file), saved);  // no name was added
}

TEST_F(Hostile, RefusalsSayWhyAndSuggestionsAreReadableAndOnce) {
  const std::string lab = checkout("lab").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"show", "@lab/passwd"},
       "error: passwd: refusing to read " + lab + "/recipes/passwd.yaml: it lies outside " + lab + "\n"},
      {{"show", "passwd"}, "error: passwd: refusing to read " + lab + "/recipes/passwd.yaml: it lies outside " + lab + "\n"},
      {{"show", "@lab/passw"}, "error: no recipe named `passw` in registry `lab`\n"},
      {{"show", "labmode"}, "error: no recipe named `labmode`. Did you mean labmodel?\n"},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // Errors in the list name the file.
  write_file(list_file, "registries: {oops\n");
  Ran broken = run({"registry", "list"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.rfind("error: reading " + list_file.string() + "\n  caused by: ", 0), 0u) << broken.err;
}

}  // namespace

namespace {

// Twelve `registry add` at once, then six `registry remove` at once: every one reports
// success, so every one must show in the list (a change made on a stale copy would undo
// another's).
TEST_F(Hostile, ConcurrentChangesToTheRegistryListAreNeverLost) {
  const std::string origin = "file://" + (t / "origin2").string();
  constexpr int kAdds = 12;
  ASSERT_TRUE(testsupport::run_concurrently(kAdds, [&](int i) {
    return run({"registry", "add", "par" + std::to_string(i), origin}).status == 0;
  }));
  std::string list = read_file(list_file);
  for (int i = 0; i < kAdds; ++i) EXPECT_NE(list.find("name: par" + std::to_string(i) + "\n"), std::string::npos) << i;
  EXPECT_NE(list.find("name: lab\n"), std::string::npos);

  ASSERT_TRUE(testsupport::run_concurrently(kAdds / 2, [&](int i) {
    return run({"registry", "remove", "par" + std::to_string(2 * i)}).status == 0;
  }));
  list = read_file(list_file);
  for (int i = 0; i < kAdds; ++i) {
    bool kept = list.find("name: par" + std::to_string(i) + "\n") != std::string::npos;
    EXPECT_EQ(kept, i % 2 == 1) << i;
  }
  EXPECT_NE(list.find("name: lab2\n"), std::string::npos);
}

}  // namespace
