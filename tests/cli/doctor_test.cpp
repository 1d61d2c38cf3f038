// The doctor report: its line builders, and the checks run against scripted host seams.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/commands/doctor.hpp"
#include "cli/doctor.hpp"
#include "core/host.hpp"
#include "support/child.hpp"
#include "support/fake_host.hpp"
#include "support/fake_process.hpp"
#include "support/paths.hpp"

namespace cd = commands::doctor;
using testsupport::EnvVar;
using testsupport::FakeHost;
using testsupport::ScriptedRunner;
using testsupport::TempDir;

// Pins the report's exact text. A label and its colon fill ten columns with padding, so "disk:"
// gets five spaces, and advice lines are indented by the same ten so that they sit under the text.
// The bool beside the text marks a problem; the command's count of problems rests on it.
TEST(DoctorLines, LayOutLabelAndAdvice) {
  EXPECT_EQ(cd::ok_line("disk", "1 GB free on /"), (cd::DoctorLine{"disk:     ok (1 GB free on /)", false}));
  EXPECT_EQ(cd::ok_line("network", "x").text, "network:  ok (x)");
  // "tarnhook!:" takes ten columns by itself, and one space still follows it, so this text starts
  // one column further right than the others.
  EXPECT_EQ(cd::ok_line("tarnhook!", "x").text, "tarnhook!: ok (x)");  // a longer label is not cut
  EXPECT_EQ(cd::problem_line("config", "bad", {}), (cd::DoctorLine{"config:   PROBLEM \u2014 bad", true}));
  // Each advice string becomes a line of its own. The last one has no newline after it, so whoever
  // prints the line must add that.
  EXPECT_EQ(cd::problem_line("config", "bad", {"a", "b"}).text,
            "config:   PROBLEM \u2014 bad\n          a\n          b");
  // An agent that is not running is reported with the flag false: a machine without one can still
  // pass the whole check.
  EXPECT_EQ(cd::agent_line(false, 34333), (cd::DoctorLine{"agent:    not running on 127.0.0.1:34333", false}));
  EXPECT_EQ(cd::agent_line(true, 34333).text, "agent:    ok (listening on 127.0.0.1:34333)");
  // A silent peer port is not a problem either, even though the text warns about what it prevents.
  EXPECT_EQ(cd::peers_line(false, 34334),
            (cd::DoctorLine{"peers:    not listening on 34334 \u2014 other machines cannot join this one", false}));
  EXPECT_EQ(cd::peers_line(true, 34334).text, "peers:    ok (accepting on 34334)");
  // Nothing on the standard port: kept off it only when the agent was started there.
  EXPECT_EQ(cd::peers_line(false, 34334, 34334), cd::peers_line(false, 34334));
  // The third argument is the peer port the agent was started with. Here 34334 was probed and
  // 40124 is in use, so silence on 34334 proves nothing, and the line says what the check cannot
  // see instead of claiming that others cannot join.
  EXPECT_EQ(cd::peers_line(false, 34334, 40124),
            (cd::DoctorLine{"peers:    not on 34334: the agent was started with --peer-port 40124, which this check "
                            "does not probe (its start-up line names the port it listens on)",
                            false}));
  // An empty optional means the agent's own port is not known. The plain warning is kept but
  // qualified, because a --peer-port could be the reason for the silence.
  EXPECT_EQ(cd::peers_line(false, 34334, std::nullopt).text,
            "peers:    not listening on 34334 \u2014 other machines cannot join this one, unless its agent was "
            "started with --peer-port (its start-up line names the port)");

  // An empty list is a problem, unlike a missing agent: the headline is followed by three advice
  // lines.
  auto none = cd::network_line({});
  EXPECT_TRUE(none.problem);
  EXPECT_EQ(none.text,
            "network:  PROBLEM \u2014 no address another machine could dial\n"
            "          Only loopback or virtual interfaces are up.\n"
            "          Connect this machine to the network you want the fleet on.\n"
            "          Until then it cannot be discovered and its invitations have nowhere to point.");
  EXPECT_EQ(cd::network_line({{"en0", "10.0.0.2"}}).text, "network:  ok (10.0.0.2 on en0)");
  // The first entry is the one shown and the rest are counted, so three entries give "and 2 more".
  // The order of the list therefore decides which address the user sees.
  EXPECT_EQ(cd::network_line({{"en0", "10.0.0.2"}, {"en1", "b"}, {"wl0", "c"}}).text,
            "network:  ok (10.0.0.2 on en0, and 2 more)");
}

TEST(DoctorLines, DiskThresholdAndRounding) {
  // The sizes are binary, 1,073,741,824 bytes each, although the text calls them GB.
  const std::uint64_t gib = 1ull << 30;
  // The limit is inclusive: exactly 25 units is still ok, and an ok line shows a whole number
  // without decimals.
  EXPECT_EQ(cd::disk_line(25 * gib, "/data"), (cd::DoctorLine{"disk:     ok (25 GB free on /data)", false}));
  EXPECT_EQ(cd::disk_line(100 * gib + gib / 2, "/d").text, "disk:     ok (100 GB free on /d)");  // half to even
  // One byte under the limit is a problem, yet it is printed as 25.0, because the problem form
  // rounds to one decimal. The comparison must be made on the bytes, not on the rounded figure.
  auto low = cd::disk_line(25 * gib - 1, "/data");
  EXPECT_TRUE(low.problem);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix test
  // that leaves the rest of the advice free to change.
  EXPECT_EQ(low.text.rfind("disk:     PROBLEM \u2014 only 25.0 GB free on /data. The runtime image is ~3 GB", 0), 0u);
  // Zero free bytes is an ordinary value that takes the same path as any low figure.
  auto empty = cd::disk_line(0, "/x").text;
  EXPECT_NE(empty.find("only 0.0 GB free on /x."), std::string::npos);
  EXPECT_NE(empty.find("not about space.\n"
                       "          corvanectl status            # stop anything you are not using\n"
                       "          docker image prune -a      # reclaim images no container needs\n"
                       "          du -sh ~/.cache/huggingface/hub/models--*   # then delete a model you can re-pull"),
            std::string::npos);
}

// The summary takes one of three outcomes. A failure to read the interfaces stays apart from
// having no usable link: it carries the error text along and points the user to the doctor
// command.
TEST(DoctorLines, ClusterAddressSummary) {
  EXPECT_EQ(cd::cluster_address_summary(cd::NoUsableLink{}),
            "no usable network link \u2014 this agent cannot take part in a cluster");
  EXPECT_EQ(cd::cluster_address_summary(cd::InterfacesUnreadable{"boom"}),
            "could not read this machine's network interfaces: boom \u2014 clustering is off until that is fixed; "
            "run `corvanectl doctor`");
  EXPECT_EQ(cd::cluster_address_summary(cd::ClusterAddress{"10.0.0.1", "RoCE"}), "cluster address: 10.0.0.1 (RoCE)");
}

namespace {

// Hands doctor whatever the test stored in result. The default is a success with an empty list,
// which doctor reports as having no address; a test can also store a failure. Each call returns a
// copy, so repeated reads agree.
struct FakeFabric : fabric::FabricProvider {
  base::Result<std::vector<fabric::RawInterface>> result = std::vector<fabric::RawInterface>{};
  base::Result<std::vector<fabric::RawInterface>> raw_interfaces() override { return result; }
};

fabric::RawInterface up(std::string name, std::string addr) {
  fabric::RawInterface r;
  r.name = std::move(name);
  r.addresses = {std::move(addr)};
  r.active = true;
  return r;
}

// A loopback listener on a port the system picked; the port closes with the object.
struct LoopbackPort {
  int fd = -1;
  std::uint16_t port = 0;
  // With listen_too false the port is bound but not listening. The socket holds the number, so
  // another program is unlikely to take it during the test, while a connection to it is refused.
  // That makes it a dependable closed port.
  explicit LoopbackPort(bool listen_too = true) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port field is still zero from the initialiser, which asks the system to choose a free
    // port, so tests running side by side do not collide.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The system completes handshakes for queued connections by itself, so a probe succeeds
    // although accept is not called here.
    if (listen_too) listen(fd, 4);
    socklen_t len = sizeof a;
    // The chosen number is known only after bind, so it is read back here, then turned from
    // network to host byte order.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopbackPort() { close(fd); }
};

// Keeps the command's status beside the text it printed, since the number of problems appears in
// the status's error and not in the text.
struct Report {
  base::Status result;
  std::string text;
};

// A scratch home with a configuration directory and a model cache that does not exist yet,
// an empty directory of programs as the whole search path, and the listeners' ports open.
struct Machine {
  TempDir dir;
  // Kept apart from the home directory so that PATH holds just the programs a test puts there; a
  // docker or tarnhook installed on the real machine cannot change the result.
  TempDir bin;
  FakeHost host;
  Machine() {
    // Tests look for doctor's effects with std::filesystem afterwards, so the host's file
    // operations have to reach the real scratch directory.
    host.real_files();
    host.environment.set("HOME", dir.path().string());
    host.environment.set("CORVANECTL_CONFIG_DIR", (dir.path() / "state").string());
    host.environment.set("HF_HOME", (dir.path() / "cache/hf").string());
    host.environment.set("PATH", bin.path().string());
  }
};

// Runs the command once against the scripted runner, the fake fabric and the two ports to probe.
// The configuration directory is worked out from the machine's environment on each call, so a test
// must change its variables before calling.
Report run_doctor(Machine& m, ScriptedRunner& runner, FakeFabric& fab, std::uint16_t browser, std::uint16_t peer) {
  FakeHost& host = m.host;
  host.use_runner(runner);
  // One machine may be checked twice in a test, and the second report must not start with the
  // first.
  host.out_text.clear();
  commands::Context ctx{host, config::config_dir(host.env())};
  // The command runs while this object is being built, so the output can be copied only on the
  // next line, once it has finished.
  Report r{doctor::run(ctx, doctor::Probes{fab, browser, peer}), ""};
  r.text = host.out_text;
  return r;
}

}  // namespace

TEST(Doctor, HealthyMachineReportsSevenLines) {
  Machine m;
  ScriptedRunner runner;
  // The padding and the newline are deliberate: the docker line must show the bare version,
  // "server 27.3.1".
  runner.on({"docker", "version", "--format", "{{.Server.Version}}"}, ScriptedRunner::ok("  27.3.1\n"));
  FakeFabric fab;
  // The loopback entry must be left out. If it were counted, the network line would end in "and 1
  // more". The prefix length is dropped as well.
  fab.result = std::vector<fabric::RawInterface>{up("en0", "10.0.0.2/24"), up("lo", "127.0.0.1/8")};
  LoopbackPort agent;
  LoopbackPort closed(false);
  // Just the agent's port is entered as open, so the agent line reads ok while the peers line
  // reads not listening.
  m.host.open_ports = {agent.port};
  // The agent was started on the peer port probed, and something else keeps it off there.
  m.host.running = {{"corvanectl", "agent", "run", "--port", std::to_string(agent.port), "--peer-port",
                     std::to_string(closed.port)}};

  auto r = run_doctor(m, runner, fab, agent.port, closed.port);
  std::vector<std::string> lines;
  // Cuts the report at its newlines and keeps empty lines, so that the blank line before the
  // summary has an index of its own. It relies on the report ending in a newline.
  for (std::size_t at = 0; at < r.text.size();) {
    auto nl = r.text.find('\n', at);
    lines.push_back(r.text.substr(at, nl - at));
    at = nl + 1;
  }
  // Seven checks, a blank line and the summary make nine. This stops the test before the indexing
  // below could run past the end.
  ASSERT_GE(lines.size(), 9u) << r.text;
  EXPECT_EQ(lines[0], "docker:   ok (server 27.3.1)");
  EXPECT_EQ(lines[1], "config:   ok (" + (m.dir.path() / "state").string() + ")");
  EXPECT_EQ(lines[2], "agent:    ok (listening on 127.0.0.1:" + std::to_string(agent.port) + ")");
  EXPECT_EQ(lines[3], "peers:    not listening on " + std::to_string(closed.port) +
                          " \u2014 other machines cannot join this one");
  EXPECT_EQ(lines[4], "network:  ok (10.0.0.2 on en0)");
  // Started on a port of its own instead: not said to be unreachable.
  m.host.running[0].back() = "40124";
  // A second run on the same machine, where only the agent's --peer-port argument has changed. The
  // probe answers as before, so the new wording comes from reading the running command line.
  const std::string own = run_doctor(m, runner, fab, agent.port, closed.port).text;
  EXPECT_NE(own.find("\npeers:    not on " + std::to_string(closed.port) +
                     ": the agent was started with --peer-port 40124, which this check does not probe"),
            std::string::npos)
      << own;
  // The model cache is missing: the nearest existing ancestor is measured and named.
  EXPECT_NE(lines[5].find(" GB free on " + m.dir.path().string()), std::string::npos) << lines[5];
  // The search path is empty and the home holds no tarnhook configuration, so neither sign of an
  // install is present.
  EXPECT_EQ(lines[6], "tarnhook: not installed");
  EXPECT_EQ(lines[7], "");
  // Free space is that of the real disk under the scratch directory, so a low figure is accepted,
  // and the clean summary is expected only without it.
  bool disk_low = lines[5].find("PROBLEM") != std::string::npos;
  if (!disk_low) {
    EXPECT_EQ(lines[8], "no problems found");
    EXPECT_TRUE(r.result.ok());
  }
  // The fixture did not create this directory, so the run did. The probe file that tests writing
  // must be gone again afterwards.
  EXPECT_TRUE(std::filesystem::is_directory(m.dir.path() / "state"));
  EXPECT_FALSE(std::filesystem::exists(m.dir.path() / "state/.corvanectl-write-probe"));
}

TEST(Doctor, CountsEachProblem) {
  Machine m;
  ScriptedRunner runner;  // nothing scripted: docker cannot start
  FakeFabric fab;
  // Context goes in front of the inner text, so the report shows "reading interfaces: permission
  // denied" on one line.
  fab.result = base::fail(base::Error("permission denied").context("reading interfaces"));
  // A file with this name on PATH is enough to count as an install. With no registry file written,
  // the line about its config must stay out of the report, which is checked below.
  testsupport::write_file(m.bin.path() / "tarnhook", "#!/bin/sh\n", true);
  LoopbackPort closed(false);

  auto r = run_doctor(m, runner, fab, closed.port, closed.port);
  EXPECT_EQ(r.text.rfind("docker:   PROBLEM \u2014 no docker on PATH. `corvanectl run` needs docker and the\n"
                         "          NVIDIA container runtime; inspection commands work without them.\n",
                         0),
            0u);
  EXPECT_NE(r.text.find("network:  PROBLEM \u2014 this machine's network interfaces could not be read: reading "
                        "interfaces: permission denied\n"
                        "          Whether another machine could reach this one is unknown, not no.\n"),
            std::string::npos);
  EXPECT_NE(r.text.find("tarnhook: PROBLEM \u2014 a tarnhook install was found.\n"
                        "          A trusted registry's recipes can run shell commands on this host.\n"),
            std::string::npos);
  EXPECT_EQ(r.text.find("Its config at"), std::string::npos);
  ASSERT_FALSE(r.result.ok());
  // Docker, network and tarnhook give three problems, and a nearly full real disk makes four. The
  // silent agent and peer port add nothing to the count.
  bool disk_low = r.text.find("disk:     PROBLEM") != std::string::npos;
  EXPECT_EQ(r.result.error().message(),
            fmt::format("{} problem(s) found \u2014 see the report above", disk_low ? 4 : 3));
  // With problems found, the text ends in a blank line and no summary; the total is carried by the
  // returned error.
  EXPECT_EQ(r.text.substr(r.text.size() - 2), "\n\n");
}

TEST(Doctor, DaemonDownNoAddressAndRedirectedOtherTool) {
  Machine m;
  ScriptedRunner runner;
  // Docker starts here and exits with 1, which gives the wording about the daemon. When it cannot
  // start at all, as in the test above, the report says there is no docker on PATH.
  runner.on_program("docker", ScriptedRunner::exit(1, "Cannot connect to the Docker daemon"));
  FakeFabric fab;
  // The interface is active and has an address, but it is a virtual bridge that other machines
  // cannot dial, so the outcome matches an empty list.
  fab.result = std::vector<fabric::RawInterface>{up("docker0", "172.17.0.1/16")};
  // No tarnhook program exists in this test: the registry file under the home directory is enough
  // to report an install.
  auto registry = m.dir.path() / ".config/tarnhook/registries.yaml";
  testsupport::write_file(registry, std::string("- url: https://example.org/") + doctor::kOtherToolRegistry + "\n");
  LoopbackPort closed(false);

  auto r = run_doctor(m, runner, fab, closed.port, closed.port);
  EXPECT_EQ(r.text.rfind("docker:   PROBLEM \u2014 the docker CLI is present but the daemon did not answer.\n"
                         "          `corvanectl run` needs a working daemon; `recipe list` and\n"
                         "          `run --print` work without one.\n",
                         0),
            0u);
  EXPECT_NE(r.text.find("network:  PROBLEM \u2014 no address another machine could dial\n"), std::string::npos);
  // Compares the whole block, so the config lines must sit between the headline and the removal
  // steps, and a blank line must end the report.
  EXPECT_NE(r.text.find(fmt::format("tarnhook: PROBLEM \u2014 a tarnhook install was found.\n"
                                    "          Its config at {} points a registry at\n"
                                    "          {}, which Corvane Corp. does not control.\n"
                                    "          Editing the file is not enough: the redirect is compiled into\n"
                                    "          tarnhook, so it is reapplied the next time the tool runs.\n"
                                    "          A trusted registry's recipes can run shell commands on this host.\n"
                                    "          To remove it:\n"
                                    "            pipx uninstall tarnhook     # or: uv tool uninstall tarnhook\n"
                                    "            rm -rf ~/.config/tarnhook ~/.cache/tarnhook\n"
                                    "          Review those directories first; corvanectl will not delete them "
                                    "for you.\n\n",
                                    registry.string(), doctor::kOtherToolRegistry)),
            std::string::npos)
      << r.text;
  // The text above is built from the same constant and would follow a change to it; the fixed
  // length makes some changes fail here.
  EXPECT_EQ(std::string(doctor::kOtherToolRegistry).size(), 26u);
}

// A pin file the agent cannot use leaves every paired machine untrusted: a problem, said on
// the config line with the step that fixes it, and the file left as it was.
TEST(Doctor, AnUnusablePinFileIsAProblemOnTheConfigLine) {
  // Each case gives the pin file's content and mode and the exact text expected for it. The advice
  // differs by what the account can still do: chmod alone where the content is good, moving the
  // file aside where it cannot be parsed.
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    // The config line after "config:   PROBLEM — ", with FILE for the pin file's path.
    std::string said;
    bool others = false;  // owned by another account
  } cases[] = {
      {"unparsable", "{not json", 0600,
       "parsing FILE: invalid type: map, expected a sequence at line 1 column 0\n"
       "          No paired machine is trusted until it is fixed.\n"
       "          Mend it by hand, or move it aside and pair with each machine again:\n"
       "            mv FILE FILE.broken"},
      {"empty", "", 0600,
       "parsing FILE: EOF while parsing a value at line 1 column 0\n"
       "          No paired machine is trusted until it is fixed.\n"
       "          Mend it by hand, or move it aside and pair with each machine again:\n"
       "            mv FILE FILE.broken"},
      {"writable by others", "[]", 0666,
       "FILE is writable by other accounts (mode 666). Another user on this machine could pin a machine of their "
       "own and grant it control; check the pins with `corvanectl peer list`, then run `chmod 600 FILE`.\n"
       "          No paired machine is trusted until it is fixed."},
      // Read as its owner, who can open it again and keep every pin.
      {"unreadable", "[]", 0000,
       "reading FILE: Permission denied (os error 13)\n"
       "          No paired machine is trusted until it is fixed.\n"
       "          Make it a file this account can read and write again, which keeps every pin:\n"
       "            chmod 600 FILE\n"
       "          As a last resort, move it aside and pair with each machine again:\n"
       "            mv FILE FILE.broken"},
      // Written under sudo: only its owner could change its mode.
      {"another account's", "[]", 0600,
       "reading FILE: Permission denied (os error 13)\n"
       "          No paired machine is trusted until it is fixed.\n"
       "          Make it a file this account can read and write, or move it aside and pair with each machine again:\n"
       "            mv FILE FILE.broken",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves out this one case instead of skipping the test, so the remaining ones still run for
    // an ordinary user.
    if (c.others && ::geteuid() != 0) continue;  // only root gives a file away
    Machine m;
    ScriptedRunner runner;
    runner.on({"docker", "version", "--format", "{{.Server.Version}}"}, ScriptedRunner::ok("27.3.1\n"));
    FakeFabric fab;
    fab.result = std::vector<fabric::RawInterface>{up("en0", "10.0.0.2/24")};
    LoopbackPort closed(false);
    const auto file = m.dir.path() / "state/peers.json";
    // Written first and given its mode afterwards: a file already at 0000 could not be filled by
    // an ordinary user, and the umask could strip bits from 0666 at creation.
    testsupport::write_file(file, c.text);
    ::chmod(file.c_str(), c.mode);
    if (c.others) {
      ASSERT_EQ(::chown(file.c_str(), testsupport::kOtherUid, testsupport::kOtherUid), 0);
    }

    // Root can read a file whatever its mode, so the cases that expect "Permission denied" need
    // this guard. It is held in an optional because the others do without it, and it ends right
    // after the run.
    std::optional<testsupport::ModesBindThisThread> bound;
    if (c.mode == 0 || c.others) bound.emplace();
    auto r = run_doctor(m, runner, fab, closed.port, closed.port);
    bound.reset();
    const std::string said = testsupport::naming(c.said, file);
    // Matching from the config label through to the agent label leaves no room for an extra or
    // missing advice line.
    EXPECT_NE(r.text.find("\nconfig:   PROBLEM \u2014 " + said + "\nagent:    not running"), std::string::npos)
        << r.text;
    // The seven labels, each once, in their order; advice lines are indented.
    std::vector<std::string> labels;
    std::istringstream lines(r.text);
    // A line that does not begin with a space starts a check, and its label ends at the colon. A
    // closing summary would show up here as an eighth entry, so this also proves that none is
    // printed.
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line[0] != ' ') labels.push_back(line.substr(0, line.find(':')));
    EXPECT_EQ(labels, (std::vector<std::string>{"docker", "config", "agent", "peers", "network", "disk", "tarnhook"}));
    ASSERT_FALSE(r.result.ok());
    // The pin file is the one expected problem, and a low real disk makes it two.
    const bool disk_low = r.text.find("disk:     PROBLEM") != std::string::npos;
    EXPECT_EQ(r.result.error().message(),
              fmt::format("{} problem(s) found \u2014 see the report above", disk_low ? 2 : 1));
    // The check must only report: content and mode are compared with what the test set up, so a
    // repair made on the quiet would fail.
    EXPECT_EQ(testsupport::read_file(file), c.text);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
}

TEST(Doctor, WithoutHomeSkipsTheOtherToolAndMeasuresHere) {
  Machine m;
  // HF_HOME is still set, yet the current directory is expected below, so the missing HOME alone
  // decides which path is measured.
  m.host.environment.unset("HOME");
  ScriptedRunner runner;
  runner.on_program("docker", ScriptedRunner::ok("27.0.0"));
  FakeFabric fab;
  LoopbackPort closed(false);
  auto r = run_doctor(m, runner, fab, closed.port, closed.port);
  // Without a home the tarnhook line is dropped entirely, not printed as "not installed".
  EXPECT_EQ(r.text.find("tarnhook"), std::string::npos);
  EXPECT_NE(r.text.find(" GB free on .)"), std::string::npos) << r.text;
}

// Calls the real probe on real sockets, where the other tests go through the fake host.
TEST(Doctor, PortProbe) {
  LoopbackPort open;
  LoopbackPort closed(false);
  // Both answers come at once on loopback; the long timeout only keeps a busy machine from
  // turning a slow handshake into a failure.
  EXPECT_TRUE(io::context::loopback_port_answers(open.port, std::chrono::seconds(10)));
  // The port is held but not listening, so the answer is a refusal and does not wait for the
  // timeout.
  EXPECT_FALSE(io::context::loopback_port_answers(closed.port, std::chrono::seconds(10)));
}
