// The built executable end to end: exit statuses, where output goes, the configuration
// directory option, and doctor against fake programs first on PATH.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/fleet/reach.hpp"
#include "agent/identity/identity.hpp"
#include "agent/pairing/ceremony.hpp"
#include "cli/commands/bench/error.hpp"
#include "cli/commands/service/join_failure.hpp"
#include "cli/dispatch.hpp"
#include "support/paths.hpp"

using testsupport::run_corvanectl;
using testsupport::TempDir;

namespace {

// Wraps a path for use in a shell command line. The path must not contain a single quote itself,
// since nothing is escaped.
std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A scratch machine: its own HOME and model cache, and a bin directory for fake programs.
struct Scratch {
  TempDir dir;
  // Built from dir, which must stay declared above it because members are initialised in that
  // order.
  std::filesystem::path bin = dir / "bin";
  Scratch() { std::filesystem::create_directories(bin); }
  // Gives the variable assignments that go before the command. The fake programs come first on
  // PATH, with the system directories behind them. XDG_CONFIG_HOME is emptied so that a value from
  // the tester's session cannot move the default configuration directory away from this HOME.
  std::string env(const std::string& more = "") const {
    return "HOME=" + q(dir.path()) + " HF_HOME=" + q(dir / "hf") + " XDG_CONFIG_HOME= PATH=" + q(bin) +
           ":/usr/bin:/bin " + more + " ";
  }
  // Adds the interpreter line, so a body is plain shell commands. Calling it again replaces the
  // previous fake.
  void docker(const std::string& body) const { testsupport::write_file(bin / "docker", "#!/bin/sh\n" + body, true); }
};

// Returns the config entry with its further lines, up to the newline before the agent label. In
// "\nconfig: ok\nagent:" the matches are at 0 and 11, so ten characters from position 1 give
// "config: ok". A report without the entry gives an empty string.
std::string config_line(const std::string& out) {
  auto at = out.find("\nconfig:");
  if (at == std::string::npos) return {};
  auto end = out.find("\nagent:", at);
  return out.substr(at + 1, end - at - 1);
}

}  // namespace

// Output that was asked for goes to stdout with status 0; a usage mistake goes to stderr with
// status 2 and leaves stdout empty, so a script reading stdout does not take an error for a
// result.
TEST(Entry, ExitStatusesAndStreams) {
  auto version = run_corvanectl("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "corvanectl 0.1.1\n");
  EXPECT_EQ(version.err, "");

  auto unknown = run_corvanectl("frobnicate");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.rfind("error: ", 0), 0u);

  // Running with no command prints usage too, but as an error, unlike the explicit --help below.
  auto bare = run_corvanectl("");
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("Usage: corvanectl [OPTIONS] <COMMAND>"), std::string::npos);

  auto help = run_corvanectl("peer --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: corvanectl peer"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

TEST(Entry, ReportsEachCauseOnItsOwnLine) {
  // Each context wraps the one before, so the last one added becomes the headline and the
  // innermost error is listed last.
  base::Status failed = base::fail(base::Error("inner").context("middle").context("outer"));
  auto o = dispatch::outcome(failed);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: outer\n  caused by: middle\n  caused by: inner\n");
  // A default status is a success and prints nothing.
  auto fine = dispatch::outcome({});
  EXPECT_EQ(fine.status, 0);
  EXPECT_EQ(fine.err, "");
}

TEST(Entry, ConfigDirOptionReplacesTheInheritedVariable) {
  Scratch s;
  s.docker("echo 27.3.1\n");
  auto a = s.dir / "a", b = s.dir / "b";
  // The variable names one directory and the option another, so the path in the report shows which
  // of them won. The option is tried before the command and then after it.
  auto with = run_corvanectl("--config-dir " + q(b) + " doctor", s.env("CORVANECTL_CONFIG_DIR=" + q(a)));
  EXPECT_EQ(config_line(with.out), "config:   ok (" + b.string() + ")") << with.out;
  auto after = run_corvanectl("doctor --config-dir " + q(b), s.env("CORVANECTL_CONFIG_DIR=" + q(a)));
  EXPECT_EQ(config_line(after.out), "config:   ok (" + b.string() + ")");
  // The control run: without the option the variable is honoured, so the two results above really
  // are overrides.
  auto inherited = run_corvanectl("doctor", s.env("CORVANECTL_CONFIG_DIR=" + q(a)));
  EXPECT_EQ(config_line(inherited.out), "config:   ok (" + a.string() + ")");
  // An empty value counts as unset: the default location under HOME.
  auto empty = run_corvanectl("--config-dir= doctor", s.env("CORVANECTL_CONFIG_DIR=" + q(a)));
  // The empty option still displaces the inherited variable: the result is the default under HOME
  // and not directory a.
  EXPECT_EQ(config_line(empty.out), "config:   ok (" + (s.dir / ".config/corvanectl").string() + ")");
}

TEST(Entry, DoctorWithWorkingDocker) {
  Scratch s;
  // The fake exits with 9 for other arguments, so a change in how doctor asks for the version
  // fails this test. Its padded output must come out trimmed.
  s.docker("[ \"$*\" = 'version --format {{.Server.Version}}' ] || exit 9\necho '  27.3.1  '\n");
  auto r = run_corvanectl("doctor", s.env("CORVANECTL_CONFIG_DIR=" + q(s.dir / "state")));
  EXPECT_EQ(r.out.rfind("docker:   ok (server 27.3.1)\nconfig:   ok (", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nagent:    "), std::string::npos);
  EXPECT_NE(r.out.find("\npeers:    "), std::string::npos);
  EXPECT_NE(r.out.find("\nnetwork:  "), std::string::npos);
  EXPECT_NE(r.out.find("\ndisk:     "), std::string::npos);
  EXPECT_NE(r.out.find("\ntarnhook: not installed\n\n"), std::string::npos);
  // Network and disk are those of the machine running the test, so the expected status is taken
  // from the report itself: 1 if a problem is printed, otherwise 0.
  bool clean = r.out.find("PROBLEM") == std::string::npos;
  EXPECT_EQ(r.status, clean ? 0 : 1);
  if (clean) {
    // The last 19 characters are the 17 of the message and a newline on each side.
    EXPECT_EQ(r.out.substr(r.out.size() - 19), "\nno problems found\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Entry, DoctorWithDaemonDownOrNoDocker) {
  Scratch s;
  s.docker("echo 'Cannot connect to the Docker daemon' >&2\nexit 1\n");
  auto down = run_corvanectl("doctor", s.env("CORVANECTL_CONFIG_DIR=" + q(s.dir / "state")));
  EXPECT_EQ(down.status, 1);
  // The prefix runs on into the config line, which shows that a failed docker check does not stop
  // the later ones.
  EXPECT_EQ(down.out.rfind("docker:   PROBLEM \u2014 the docker CLI is present but the daemon did not answer.\n"
                           "          `corvanectl run` needs a working daemon; `recipe list` and\n"
                           "          `run --print` work without one.\nconfig:   ok",
                           0),
            0u)
      << down.out;
  // The number is left open, since the real network or disk may add to it.
  EXPECT_NE(down.err.find(" problem(s) found \u2014 see the report above\n"), std::string::npos);
  EXPECT_EQ(down.err.rfind("error: ", 0), 0u);

  std::filesystem::remove(s.bin / "docker");
  // PATH is the scratch directory alone here. The usual environment also lists /usr/bin, where a
  // real docker could be found.
  auto missing = run_corvanectl("doctor", "HOME=" + q(s.dir.path()) + " PATH=" + q(s.bin) +
                                              " CORVANECTL_CONFIG_DIR=" + q(s.dir / "state") + " ");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out.rfind("docker:   PROBLEM \u2014 no docker on PATH.", 0), 0u) << missing.out;
}

TEST(Entry, DoctorReportsAnUnusableConfigDir) {
  Scratch s;
  s.docker("echo 27.3.1\n");
  // A plain file stands where the directory should be, and it must be reported instead of
  // replaced.
  auto file = s.dir / "file";
  testsupport::write_file(file, "x");
  auto r = run_corvanectl("--config-dir " + q(file) + " doctor", s.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(config_line(r.out), "config:   PROBLEM \u2014 " + file.string() + " exists but is not a directory");

  auto locked = s.dir / "locked";
  std::filesystem::create_directories(locked);
  // The directory can be read and entered but has no write bit, even for its owner.
  chmod(locked.c_str(), 0555);
  auto ro = run_corvanectl("--config-dir " + q(locked) + " doctor", s.env());
  EXPECT_EQ(ro.status, 1);
  // The advice belongs to the config message itself, so its lines start at their own margin and
  // not at the report's ten-column indent. The helper collects them because it reads up to the
  // agent label.
  EXPECT_EQ(config_line(ro.out), "config:   PROBLEM \u2014 " + locked.string() +
                                     " is yours but not writable (mode 0555).\nRestore it with:\n    chmod u+rwx " +
                                     locked.string());
}

TEST(Entry, DoctorReportsAConfigDirOfAnotherUser) {
  // Only root can give a directory away, so an ordinary user skips the whole test.
  if (geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  Scratch s;
  s.docker("echo 27.3.1\n");
  auto theirs = s.dir / "theirs";
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(chown(theirs.c_str(), 12345, 12345), 0);
  auto r = run_corvanectl("--config-dir " + q(theirs) + " doctor", s.env());
  EXPECT_EQ(r.status, 1);
  // The whole ownership text, its further lines at the left margin.
  EXPECT_EQ(config_line(r.out).rfind("config:   PROBLEM \u2014 " + theirs.string() +
                                         " is owned by uid 12345 but this process is uid 0.\nThis usually means",
                                     0),
            0u)
      << r.out;
  // The command names uid 0, the account running this process, and not 12345: it hands the
  // directory to whoever needs it.
  EXPECT_NE(r.out.find("\n    sudo chown -R 0 " + theirs.string() + "\n"), std::string::npos);
}

TEST(JoinFailure, ExplainsNeverReachedApartFromRefused) {
  // The error is wrapped in two contexts before it is explained, so its kind has to be recognised
  // through them. That kind decides whether the user is told to keep the code.
  auto never = commands::service::explain_join_failure(
      peer::reach::never_reached_error().context("10.0.0.2:34334: connection refused").context("joining gpu-box"));
  EXPECT_EQ(never.message(),
            "could not reach that machine \u2014 nothing answered on its peer port.\n"
            "  joining gpu-box: 10.0.0.2:34334: connection refused: no address answered\n"
            "The code was never presented, so it is still good: do not mint a new one.\n"
            "On THAT machine, check the `peers:` line of:\n"
            "    corvanectl doctor\n"
            "A peer channel that is not listening is the usual cause. It retries, so something else may still be "
            "holding the port.");
  // The chain has been folded into the message, outermost first. Leaving the causes in place would
  // make the final output list them a second time.
  EXPECT_TRUE(never.causes().empty());
  // The explanation is a new error and no longer counts as one of the never-reached kind.
  EXPECT_FALSE(peer::reach::was_never_reached(never));

  // A machine that still trusts this one never took the code: the headline does not blame it,
  // and the cause beneath says what to do.
  const auto me = identity::Identity::generate().node_id();
  auto trusted = commands::service::explain_join_failure(
      peer::pair::still_trusted_error(me).context("127.0.0.1:34334").context("joining"));
  EXPECT_EQ(trusted.message(),
            "could not join the fleet. That machine still trusts this one, so it answered as to a paired machine and "
            "never took the code: a fresh one will not help.\n  joining: 127.0.0.1:34334: " +
                peer::pair::still_trusted(me));
  // Advice to fetch a new code would mislead here, so the wording of the refused case below must
  // not slip in.
  EXPECT_EQ(trusted.message().find("Mint"), std::string::npos);
  EXPECT_EQ(trusted.message().find("the code is the likely problem"), std::string::npos);

  // An error of neither special kind takes the general explanation: the machine answered, so the
  // code is suspected.
  auto refused = commands::service::explain_join_failure(base::Error("the code was refused").context("joining"));
  EXPECT_EQ(refused.message(),
            "could not join the fleet. It answered, so the code is the likely problem \u2014 it expires, and is "
            "good for one machine only. Mint a fresh one if this is not the first try.\n"
            "  joining: the code was refused");
  EXPECT_TRUE(refused.causes().empty());
}

TEST(Entry, ReportsABenchErrorInItsOwnForm) {
  using commands::bench::BenchError;
  using commands::bench::BenchExit;
  // Builds a new error for each case, so a field changed for one does not reach the next.
  auto make = [] {
    auto e = BenchError::create(BenchExit::Refused, "refused:queue_full", "the queue is full");
    e.obj.node = "gpu-box";
    e.obj.fix = "try again later";
    e.obj.retryable = true;
    return e;
  };
  // Context added above the bench error does not hide it, and its causes are never listed.
  auto wrapped = [](BenchError e) -> base::Status { return base::fail(to_error(std::move(e)).context("outer")); };

  auto text = dispatch::outcome(wrapped(make()));
  // The status is that of the bench error, 4 for a refusal, and not the 1 of an ordinary failure.
  EXPECT_EQ(text.status, 4);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "error: gpu-box: the queue is full\n  fix: try again later\n");

  // What a node said reaches the terminal without its escapes.
  auto hostile = make();
  // Three things must go: the title sequence together with its text "owned", the clear-screen
  // sequence and the carriage return. What remains of the message is "full now".
  hostile.obj.message = "full\x1b]0;owned\x07\x1b[2J\r now";
  EXPECT_EQ(dispatch::outcome(wrapped(hostile)).err, "error: gpu-box: full now\n  fix: try again later\n");

  auto as_json = make();
  as_json.json = true;
  auto json = dispatch::outcome(wrapped(as_json));
  EXPECT_EQ(json.status, 4);
  // The JSON form is one line on stdout with a fixed order of keys. It also carries code and
  // retryable, which the text form leaves out.
  EXPECT_EQ(json.out,
            "{\"code\":\"refused:queue_full\",\"message\":\"the queue is full\",\"node\":\"gpu-box\","
            "\"fix\":\"try again later\",\"retryable\":true}\n");
  EXPECT_EQ(json.err, "");

  auto bad = as_json;
  // The byte 0xff cannot occur in UTF-8, so no valid JSON can hold this name. The error falls back
  // to text on stderr with a note on why, and stdout stays empty so that a reader gets no broken
  // object. The status is still 4.
  bad.obj.node = "\xff";
  auto unencodable = dispatch::outcome(wrapped(bad));
  EXPECT_EQ(unencodable.status, 4);
  EXPECT_EQ(unencodable.out, "");
  EXPECT_EQ(unencodable.err,
            "error: \xff: the queue is full\n  fix: try again later\n"
            "  (and could not encode it: the node text is not valid UTF-8)\n");

  auto reported = make();
  // This flag says the error has been shown already, so nothing is printed, even with JSON
  // requested; the status alone is passed on.
  reported.reported = true;
  reported.json = true;
  auto quiet = dispatch::outcome(wrapped(reported));
  EXPECT_EQ(quiet.status, 4);
  EXPECT_EQ(quiet.out + quiet.err, "");

  // Without a node or a fix, the prefix and the fix line are left out. A usage error in bench
  // gives 1, where the command-line parser's own gives 2.
  auto plain = dispatch::outcome(base::Status(base::fail(to_error(BenchError::create(BenchExit::Usage, "bad_args", "no")))));
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, "error: no\n");
}
