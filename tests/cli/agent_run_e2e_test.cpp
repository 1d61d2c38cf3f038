// `agent run` end to end: the real binary with its own config dir, free ports and fake
// `docker`/`nvidia-smi` first on PATH. The banner and the main task's lines byte for byte in
// each mode, the log file, a second agent on a held port, and ctrl-c.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "agent/daemon/banner.hpp"
#include "agent/discovery/fabric/linux.hpp"
#include "cli/commands/doctor.hpp"
#include "support/agent_process.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"

using testsupport::AgentProcess;
using testsupport::naming;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The peer listener's line, printed once its port is bound.
constexpr const char* kLastLine = "peer channel on 0.0.0.0:";
constexpr const char* kDaemonDown =
    "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?";

// The cluster address line this machine gives, worded as the agent words it.
std::string cluster_line() {
  namespace cd = commands::doctor;
  auto raw = fabric::linux::LinuxFabric().raw_interfaces();
  if (!raw) return cd::cluster_address_summary(cd::InterfacesUnreadable{raw.error().alternate()});
  auto found = fabric::reachable_addresses(*raw);
  if (found.empty()) return cd::cluster_address_summary(cd::NoUsableLink{});
  return cd::cluster_address_summary(
      cd::ClusterAddress{found.front().addr, std::string(agent::daemon::link_label(found.front().class_))});
}

enum class Docker { Ok, DaemonDown, Missing };

// A scratch home for one agent: fakes in bin/, its config dir, its ports.
struct Scene {
  TempDir dir;
  std::uint16_t port = testsupport::free_port();
  std::uint16_t peer_port = testsupport::free_port();

  explicit Scene(Docker docker, bool gpu = true) {
    if (docker == Docker::Ok)
      write_file(dir / "bin/docker", "#!/bin/sh\n[ \"$1\" = info ] && { echo 24.0.7; exit 0; }\nexit 1\n", true);
    if (docker == Docker::DaemonDown)
      write_file(dir / "bin/docker", std::string("#!/bin/sh\necho '  ") + kDaemonDown + "  ' >&2\nexit 1\n", true);
    if (gpu)
      write_file(dir / "bin/nvidia-smi",
                 "#!/bin/sh\necho 'NVIDIA GB10, [N/A], [N/A], 3 %, 2405 MHz, 45, 12.5 W'\n", true);
  }
  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> a{"agent", "run", "--port", std::to_string(port), "--peer-port", std::to_string(peer_port)};
    a.insert(a.end(), extra.begin(), extra.end());
    // A test talks only to loopback: the mDNS responder would speak on every interface.
    if (std::find(a.begin(), a.end(), "--no-discovery") == a.end()) a.push_back("--no-discovery");
    return a;
  }
  std::map<std::string, std::string> env() const {
    // Only the fakes and the shell they need: a real docker must never answer.
    return testsupport::agent_env(dir.path(), (dir / "bin").string() + ":/bin");
  }
  std::string config() const { return (dir / "config").string(); }
};

// The identity line varies with the key; everything else must match exactly.
std::string without_identity(const std::string& err) {
  return std::regex_replace(err, std::regex("^node identity: [0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}\n"),
                            "node identity: ID\n");
}

struct Mode {
  const char* name;
  Docker docker;
  bool gpu;
  std::vector<std::string> flags;
  // The lines between the cluster line and the end, with PORT, PEER and CONFIG in place.
  std::string tail;
};

std::string fill(std::string text, const Scene& s) {
  text = std::regex_replace(text, std::regex("PEER"), std::to_string(s.peer_port));
  text = std::regex_replace(text, std::regex("PORT"), std::to_string(s.port));
  return std::regex_replace(text, std::regex("CONFIG"), s.config());
}

const char* kDockerTrust =
    "This agent talks to Docker. On Linux, membership of the `docker` group is\n"
    "root-equivalent, so anything that can drive this agent can do what you can.\n";
const char* kClientTrust =
    "This agent does not talk to Docker and cannot start a container.\n"
    "It can discover machines, pair with them, and watch what they are doing.\n";
const char* kStop = "Stop it with ctrl-c when you are done.\n\n";
const char* kNoMdns =
    "discovery disabled; add peers with `corvanectl peer add <host> --code <code>`, the code shown by "
    "`corvanectl agent pair` on that machine\n";
const char* kServices =
    "bench: disabled \u2014 no CONFIG/bench.yaml \u2014 write one to enable benchmark jobs (see docs/BENCH.md)\n";
const char* kPeerLine = "peer channel on 0.0.0.0:PEER\n";
const char* kListening = "corvanectl agent listening on 127.0.0.1:PORT\n";

std::string cat(std::initializer_list<std::string> parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

TEST(AgentRun, PrintsTheBannerAndTheMainTaskLinesOfEachModeAndExitsZeroOnCtrlC) {
  const std::string gpu = "telemetry: gpu=true clock=true memory=unified\n";
  const std::string no_gpu = "telemetry: gpu=false clock=false memory=none\n";
  const std::vector<Mode> modes{
      {"plain", Docker::Ok, true, {},
       cat({gpu, kListening, "docker: ok\n", kDockerTrust, kStop, kNoMdns, kServices, kPeerLine})},
      {"client without docker", Docker::Missing, false, {"--client"},
       cat({no_gpu, kListening, "mode: control only \u2014 this agent will not run a model\n", kClientTrust,
            kStop, kNoMdns, kServices, kPeerLine})},
      {"daemon down, no discovery, dev origins", Docker::DaemonDown, true, {"--no-discovery", "--dev-origins"},
       cat({gpu, kListening,
            "docker: unavailable \u2014 the docker daemon did not answer: ", kDaemonDown,
            "\n  this agent can list and inspect recipes but not launch them\n",
            "accepting development origins \u2014 do not leave this on\n", kDockerTrust, kStop, kNoMdns, kServices,
            kPeerLine})},
      {"no docker at all", Docker::Missing, true, {},
       cat({gpu, kListening,
            "docker: unavailable \u2014 docker is not available: failed to run `docker`\n"
            "  this agent can list and inspect recipes but not launch them\n",
            kDockerTrust, kStop, kNoMdns, kServices, kPeerLine})},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    Scene s(m.docker, m.gpu);
    AgentProcess agent(s.args(m.flags), s.env(), s.dir.path());
    ASSERT_TRUE(agent.wait_for_err(kLastLine)) << agent.err();
    EXPECT_EQ(without_identity(agent.err()), "node identity: ID\n" + cluster_line() + "\n" + fill(m.tail, s));
    ASSERT_TRUE(agent.wait_for_handler(SIGINT));
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(), std::optional<int>(0));
    EXPECT_EQ(agent.out(), "");
    // Nothing is said after the interrupt, and the token never reaches a log.
    EXPECT_EQ(without_identity(agent.err()), "node identity: ID\n" + cluster_line() + "\n" + fill(m.tail, s));
    struct stat st{};
    ASSERT_EQ(::stat((s.dir / "config/browser.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A vitals sample still running when the agent stops ends after the command has returned,
// and goes on through the machine's files and processes: they must still be there. Each fake
// `nvidia-smi` holds the first sample (its third call, after the probe and the name) until the
// agent's browser port has closed, the agent being on its way out, then answers; the sample
// goes on to read the memory figures and ask docker. The sample's end races the process's
// own, so four agents stop at once.
TEST(AgentRun, ASampleThatOutlivesTheStopFindsTheMachineStillThere) {
  std::vector<std::unique_ptr<Scene>> scenes;
  std::vector<std::unique_ptr<AgentProcess>> agents;
  for (int i = 0; i < 4; ++i) {
    auto s = std::make_unique<Scene>(Docker::Ok);
    const std::string dir = s->dir.path().string();
    write_file(s->dir / "bin/nvidia-smi",
               "#!/bin/bash\n"
               "n=$(( $(cat '" + dir + "/calls' 2>/dev/null || echo 0) + 1 )); echo $n > '" + dir + "/calls'\n"
               "if [ $n = 3 ]; then\n"
               "  touch '" + dir + "/holding'\n"
               "  while (exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(s->port) + ") 2>/dev/null; do sleep 0.01; done\n"
               "fi\n"
               "echo 'NVIDIA GB10, [N/A], [N/A], 3 %, 2405 MHz, 45, 12.5 W'\n",
               true);
    agents.push_back(std::make_unique<AgentProcess>(s->args({}), s->env(), s->dir.path()));
    scenes.push_back(std::move(s));
  }
  for (std::size_t i = 0; i < agents.size(); ++i) {
    ASSERT_TRUE(agents[i]->wait_for_err(kLastLine)) << agents[i]->err();
    ASSERT_TRUE(agents[i]->wait_for_handler(SIGINT));
    for (int tries = 0; tries < 200 && !std::filesystem::exists(scenes[i]->dir / "holding"); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(scenes[i]->dir / "holding")) << "no sample was taken";
  }
  for (auto& agent : agents) agent->signal(SIGINT);
  for (auto& agent : agents) {
    EXPECT_EQ(agent->wait_exit(), std::optional<int>(0)) << agent->err();
    EXPECT_EQ(agent->err().find("Sanitizer"), std::string::npos) << agent->err();
  }
}

// The processes that still run with `mark` in their environment: every descendant of an
// agent started with it, whatever group or parent it has now. A zombie shows no environment.
std::vector<pid_t> marked_processes(const std::string& mark) {
  const std::string wanted = "AGENT_TEST_MARK=" + mark;
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = testsupport::read_file(entry.path() / "environ");
    for (std::size_t at = 0; at < env.size();) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, wanted) == 0) found.push_back(static_cast<pid_t>(std::stol(name)));
      at = end + 1;
    }
  }
  return found;
}

// A fake `nvidia-smi` that answers until its `from`th call, then touches `holding` in the
// scene and runs `hang`; the environment of an agent whose processes carry a mark of their
// own, and the mark.
std::pair<std::string, std::map<std::string, std::string>> hanging_probe(const Scene& s, int from,
                                                                         const std::string& hang) {
  const std::string dir = s.dir.path().string();
  write_file(s.dir / "bin/nvidia-smi",
             "#!/bin/sh\n"
             "n=$(( $(cat '" + dir + "/calls' 2>/dev/null || echo 0) + 1 )); echo $n > '" + dir + "/calls'\n"
             "if [ $n -ge " + std::to_string(from) + " ]; then touch '" + dir + "/holding'; " + hang + "; fi\n"
             "echo 'NVIDIA GB10, [N/A], [N/A], 3 %, 2405 MHz, 45, 12.5 W'\n",
             true);
  const std::string mark = std::to_string(getpid()) + "-" + s.dir.path().filename().string();
  auto env = s.env();
  env["AGENT_TEST_MARK"] = mark;
  return {mark, env};
}

// A probe that never answers (a wedged driver) leads a group of its own, which ctrl-c does
// not reach: the agent ends it on its way out, whether it answers SIGTERM or not. The fake
// answers the start-up's probe and name, then holds the first sample.
TEST(AgentRun, CtrlCLeavesNoProbeOfTheAgentRunning) {
  for (const char* trap : {"", "trap '' TERM; "}) {
    SCOPED_TRACE(*trap ? "ignores SIGTERM" : "answers SIGTERM");
    Scene s(Docker::Ok);
    const auto [mark, env] = hanging_probe(s, 3, std::string(trap) + "sleep 600");
    std::vector<pid_t> left;
    {
      AgentProcess agent(s.args({}), env, s.dir.path());
      ASSERT_TRUE(agent.wait_for_err(kLastLine)) << agent.err();
      ASSERT_TRUE(agent.wait_for_handler(SIGINT));
      for (int tries = 0; tries < 400 && !std::filesystem::exists(s.dir / "holding"); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(std::filesystem::exists(s.dir / "holding")) << "no sample was taken";
      agent.signal(SIGINT);
      EXPECT_EQ(agent.wait_exit(), std::optional<int>(0)) << agent.err();
      // SIGKILL is sent, not waited for: give the kernel a moment to finish what it ends.
      for (int tries = 0; tries < 100 && !(left = marked_processes(mark)).empty(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the agent outlived it, the first " << left.front();
    for (pid_t pid : marked_processes(mark)) ::kill(pid, SIGKILL);
  }
}

// Whatever ends the agent, a probe that never answers goes with it within a second, though it
// leads a group of its own and the agent may not live to end it: ctrl-c or TERM before the
// banner (their default effect), KILL at any moment. A driver wedged in the kernel is one
// process; so is the fake, by exec. It hangs from its `from`th call: the start-up's probe, or
// the first sample after the banner.
TEST(AgentRun, NoProbeOutlivesTheAgentWhateverEndsIt) {
  struct Case {
    const char* name;
    int from;
    int sig;
  } cases[] = {
      {"ctrl-c before the banner", 1, SIGINT},
      {"TERM before the banner", 1, SIGTERM},
      {"KILL before the banner", 1, SIGKILL},
      {"KILL after the banner", 3, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(Docker::Ok);
    const auto [mark, env] = hanging_probe(s, c.from, "exec sleep 600");
    std::vector<pid_t> left;
    {
      AgentProcess agent(s.args({}), env, s.dir.path());
      if (c.from > 1) {
        ASSERT_TRUE(agent.wait_for_err(kLastLine)) << agent.err();
      }
      for (int tries = 0; tries < 1000 && !std::filesystem::exists(s.dir / "holding"); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(std::filesystem::exists(s.dir / "holding")) << "the probe never ran\n" << agent.err();
      if (c.from == 1) {
        ASSERT_EQ(agent.err().find("corvanectl agent listening"), std::string::npos) << agent.err();
      }
      ASSERT_GE(marked_processes(mark).size(), 2u) << "the agent and its probe";
      agent.signal(c.sig);
      EXPECT_EQ(agent.wait_exit(), std::optional<int>(-c.sig)) << agent.err();
      const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!(left = marked_processes(mark)).empty() && std::chrono::steady_clock::now() < by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the agent outlived it by a second, the first "
                              << left.front();
    for (pid_t pid : marked_processes(mark)) ::kill(pid, SIGKILL);
  }
}

// docs/BENCH.md's working example, read from the doc, with its three paths changed to this
// machine's and nothing else, starts an agent with benchmark jobs on, CUDA or not.
TEST(AgentRun, StartsWithTheBenchExampleOfTheDocsAsCopied) {
  const std::string doc = testsupport::read_file(std::filesystem::path(CORVANECTL_TEST_DATA) / ".." / ".." / "docs" /
                                                 "BENCH.md");
  const std::size_t section = doc.find("## `bench.yaml`, a working example\n");
  ASSERT_NE(section, std::string::npos) << "docs/BENCH.md has no working example";
  const std::size_t open = doc.find("```yaml\n", section);
  ASSERT_NE(open, std::string::npos);
  const std::size_t from = open + 8, to = doc.find("```\n", from);
  ASSERT_NE(to, std::string::npos);

  Scene s(Docker::Ok);
  const auto repo = s.dir / "corvane", home = s.dir / "corvane-home", cache = s.dir / "bench-cache";
  std::filesystem::create_directories(repo / ".git");
  std::filesystem::create_directories(home);
  const std::map<std::string, std::string> paths{
      {"corvane_repo", repo.string()}, {"corvane_home", home.string()}, {"cache_dir", cache.string()}};
  std::string example;
  int changed = 0;
  std::istringstream lines(doc.substr(from, to - from));
  for (std::string line; std::getline(lines, line);) {
    const auto key = paths.find(line.substr(0, line.find(':')));
    if (key != paths.end() && line.find(':') != std::string::npos) {
      line = key->first + ": " + key->second;
      ++changed;
    }
    example += line + "\n";
  }
  ASSERT_EQ(changed, 3) << example;
  write_file(s.dir / "config/bench.yaml", example);

  AgentProcess agent(s.args({}), s.env(), s.dir.path());
  ASSERT_TRUE(agent.wait_for_err(kLastLine)) << agent.err();
  EXPECT_NE(agent.err().find("bench: enabled (repo " + repo.string() + ", home " + home.string() + ", class gb10)\n"),
            std::string::npos)
      << agent.err();
  ASSERT_TRUE(agent.wait_for_handler(SIGINT));
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait_exit(), std::optional<int>(0)) << agent.err();
}

// What the agent says of a pin file it cannot use, FILE standing for its path.
const char* kUnparsable =
    "pins: parsing FILE: invalid type: map, expected a sequence at line 1 column 0\n"
    "  No paired machine is trusted until it is fixed.\n"
    "  Mend it by hand, or move it aside and pair with each machine again:\n"
    "    mv FILE FILE.broken\n";
const char* kEmptyPins =
    "pins: parsing FILE: EOF while parsing a value at line 1 column 0\n"
    "  No paired machine is trusted until it is fixed.\n"
    "  Mend it by hand, or move it aside and pair with each machine again:\n"
    "    mv FILE FILE.broken\n";
const char* kUnreadablePins =
    "pins: reading FILE: Permission denied (os error 13)\n"
    "  No paired machine is trusted until it is fixed.\n"
    "  Make it a file this account can read and write again, which keeps every pin:\n"
    "    chmod 600 FILE\n"
    "  As a last resort, move it aside and pair with each machine again:\n"
    "    mv FILE FILE.broken\n";
// Another account's (written under sudo): only its owner could change its mode.
const char* kOthersPins =
    "pins: reading FILE: Permission denied (os error 13)\n"
    "  No paired machine is trusted until it is fixed.\n"
    "  Make it a file this account can read and write, or move it aside and pair with each machine again:\n"
    "    mv FILE FILE.broken\n";
const char* kOpenPins =
    "pins: FILE is writable by other accounts (mode 666). Another user on this machine could pin a machine of "
    "their own and grant it control; check the pins with `corvanectl peer list`, then run `chmod 600 FILE`.\n"
    "  No paired machine is trusted until it is fixed.\n";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// Replaced whole, as every writer of the pins does, so that no read sees half of it.
void replace_pins(const std::filesystem::path& file, const std::string& text, mode_t mode) {
  const auto next = file.parent_path() / "peers.json.next";
  write_file(next, text);
  ::chmod(next.c_str(), mode);
  std::filesystem::rename(next, file);
}

// A pin file the agent cannot use is said before the banner, with the step that fixes it, and
// the agent serves on without it; the file is left as it was. A file it may not read is its
// owner's to open again, which keeps the pins, and the agent takes it up once that is done.
TEST(AgentRun, SaysAtStartThatItCannotUseItsPinFile) {
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    const char* said;
    bool others = false;  // owned by another account
  } cases[] = {
      {"unparsable", "{not json", 0600, kUnparsable},
      {"empty", "", 0600, kEmptyPins},
      {"writable by others", "[]", 0666, kOpenPins},
      {"unreadable", "[]", 0000, kUnreadablePins},
      {"another account's", "[]", 0600, kOthersPins, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.others && ::geteuid() != 0) continue;  // only root gives a file away
    Scene s(Docker::Ok);
    const auto file = s.dir / "config/peers.json";
    replace_pins(file, c.text, c.mode);
    if (c.others) {
      ASSERT_EQ(::chown(file.c_str(), testsupport::kOtherUid, testsupport::kOtherUid), 0);
    }
    // Root reads a mode-000 file all the same, unless it gives up overriding file modes.
    std::vector<std::string> wrapper;
    if ((c.mode == 0 || c.others) && ::geteuid() == 0) wrapper = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
    AgentProcess agent(s.args({}), s.env(), s.dir.path(), wrapper);
    ASSERT_TRUE(agent.wait_for_err(kLastLine)) << agent.err();
    const std::string err = agent.err(), said = naming(c.said, file);
    EXPECT_EQ(count_of(err, said), 1u) << err;
    EXPECT_LT(err.find(said), err.find(fill(kListening, s))) << err;
    mode_t left = c.mode;
    if (c.mode == 0) {
      ASSERT_EQ(::chmod(file.c_str(), left = 0600), 0);
      EXPECT_TRUE(agent.wait_for_err(naming("pins: FILE can be used again\n", file))) << agent.err();
    }
    ASSERT_TRUE(agent.wait_for_handler(SIGINT));
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(), std::optional<int>(0)) << agent.err();
    EXPECT_EQ(count_of(agent.err(), "pins: "), c.mode == 0 ? 2u : 1u) << agent.err();
    EXPECT_EQ(testsupport::read_file(file), c.text);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, left);
  }
}

// A running agent says so once each time its pin file becomes unusable, for one reason or
// another, and once when it can use it again, however often it reads it in between.
TEST(AgentRun, SaysEachChangeOfItsPinFileOnce) {
  Scene s(Docker::Ok);
  const auto file = s.dir / "config/peers.json";
  AgentProcess agent(s.args({}), s.env(), s.dir.path());
  ASSERT_TRUE(agent.wait_for_err(kLastLine)) << agent.err();
  EXPECT_EQ(agent.err().find("pins: "), std::string::npos) << agent.err();
  const std::string unparsable = naming(kUnparsable, file), open = naming(kOpenPins, file),
                    again = naming("pins: FILE can be used again\n", file);
  replace_pins(file, "{not json", 0600);
  ASSERT_TRUE(agent.wait_for_err(unparsable)) << agent.err();
  replace_pins(file, "[]", 0666);
  ASSERT_TRUE(agent.wait_for_err(open)) << agent.err();
  replace_pins(file, "[]", 0600);
  ASSERT_TRUE(agent.wait_for_err(again)) << agent.err();
  ASSERT_TRUE(agent.wait_for_handler(SIGINT));
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait_exit(), std::optional<int>(0)) << agent.err();
  const std::string err = agent.err();
  EXPECT_EQ(count_of(err, "pins: "), 3u) << err;
  EXPECT_LT(err.find(unparsable), err.find(open)) << err;
  EXPECT_LT(err.find(open), err.find(again)) << err;
}

TEST(AgentRun, WithoutTheBrowserItCreatesNoTokenAndTheInterruptKeepsItsDefaultEffect) {
  Scene s(Docker::Ok);
  AgentProcess agent(s.args({"--no-browser", "--dev-origins"}), s.env(), s.dir.path());
  ASSERT_TRUE(agent.wait_for_err(kLastLine)) << agent.err();
  EXPECT_EQ(without_identity(agent.err()),
            "node identity: ID\n" + cluster_line() + "\n" +
                fill(cat({"telemetry: gpu=true clock=true memory=unified\n",
                          "corvanectl agent running (peer channel only, no browser port)\n", "docker: ok\n",
                          "accepting development origins \u2014 do not leave this on\n",
                          "\nbrowser channel disabled (--no-browser); no pairing token was created.\n"
                          "This node is reachable by its paired peers over the peer channel.\n\n",
                          kDockerTrust, kStop, kNoMdns, kServices, kPeerLine}),
                     s));
  EXPECT_FALSE(std::filesystem::exists(s.dir / "config/browser.token"));
  // No handler is ever installed in this mode, so give the main task time to prove it.
  EXPECT_FALSE(agent.wait_for_handler(SIGINT, std::chrono::milliseconds(300)));
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait_exit(), std::optional<int>(-SIGINT));
}

TEST(AgentRun, WritesEverythingToAPrivateLogFileAndNothingToTheTerminal) {
  Scene s(Docker::Ok);
  auto log = s.dir / "logs/deeper/agent.log";
  AgentProcess agent(s.args({"--log-file", log.string()}), s.env(), s.dir.path());
  for (int i = 0; i < 2000 && testsupport::read_file(log).find(kLastLine) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string text = testsupport::read_file(log);
  EXPECT_NE(text.find(fill(kListening, s)), std::string::npos) << text;
  EXPECT_NE(text.find(kLastLine), std::string::npos) << text;
  EXPECT_EQ(text.find("pairing token"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(agent.wait_for_handler(SIGINT));
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait_exit(), std::optional<int>(0));
  EXPECT_EQ(agent.err(), "");
  EXPECT_EQ(agent.out(), "");
}

TEST(AgentRun, ASecondAgentOnTheSamePortIsRefusedWithTheBindTextAndTheFirstServesOn) {
  Scene first(Docker::Ok);
  AgentProcess one(first.args({}), first.env(), first.dir.path());
  ASSERT_TRUE(one.wait_for_err(kLastLine)) << one.err();

  Scene second(Docker::Ok);
  second.port = first.port;
  AgentProcess two(second.args({}), second.env(), second.dir.path());
  EXPECT_EQ(two.wait_exit(), std::optional<int>(1));
  std::string err = two.err();
  auto at = err.find("error: ");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.substr(at), fill("error: could not bind 127.0.0.1:PORT \u2014 an agent is already listening there.\n"
                                 "  If you meant to upgrade it, `corvanectl agent install` now replaces\n"
                                 "  a running service in place. If you started one by hand, stop that\n"
                                 "  process first, or pass `--port` to run a second one alongside it.\n"
                                 "  caused by: Address already in use (os error 98)\n",
                                 first));
  EXPECT_EQ(err.find(fill(kListening, first)), std::string::npos);

  // The first still serves its channel: a plain GET of `/ws` is no WebSocket handshake.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(first.port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(reply.ends_with("\r\n\r\nThe WebSocket handshake Connection field is missing")) << reply;

  ASSERT_TRUE(one.wait_for_handler(SIGINT));
  one.signal(SIGINT);
  EXPECT_EQ(one.wait_exit(), std::optional<int>(0));
}

// The agent restarts itself once with glibc's per-thread allocation caches cut down, under its own
// name, and what it runs gets the caller's GLIBC_TUNABLES (none, or theirs) and none of the
// restart's setting.
TEST(AgentRun, RunsWithSmallThreadCachesAndWhatItRunsGetsTheCallersTunables) {
  struct Case {
    const char* name;
    std::optional<std::string> callers;
    std::vector<std::string> settings;  // what the agent runs with
  } cases[] = {
      {"none given", std::nullopt, {"glibc.malloc.tcache_count=2"}},
      {"the caller's kept", "glibc.malloc.mmap_threshold=65536",
       {"glibc.malloc.mmap_threshold=65536", "glibc.malloc.tcache_count=2"}},
      {"a cache size the caller chose", "glibc.malloc.tcache_count=3", {"glibc.malloc.tcache_count=3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(Docker::Missing);
    auto seen = s.dir / "docker.env";
    write_file(s.dir / "bin/docker",
               "#!/bin/sh\nenv > '" + seen.string() + ".part' && mv '" + seen.string() + ".part' '" + seen.string() +
                   "'\n[ \"$1\" = info ] && { echo 24.0.7; exit 0; }\nexit 1\n",
               true);
    auto env = s.env();
    if (c.callers) env["GLIBC_TUNABLES"] = *c.callers;
    AgentProcess agent(s.args({}), env, s.dir.path());
    ASSERT_TRUE(agent.wait_for_err(kLastLine)) << agent.err();
    // What the running image was started with (the loader splits the setting in place).
    std::string started = testsupport::read_file("/proc/" + std::to_string(agent.pid()) + "/environ");
    std::replace(started.begin(), started.end(), '\0', '\n');
    for (const auto& setting : c.settings) EXPECT_NE(started.find(setting), std::string::npos) << started;
    // Restarted or not, it goes by its own name, as `ps -C`, `pgrep -x` and `top` find it.
    EXPECT_EQ(testsupport::read_file("/proc/" + std::to_string(agent.pid()) + "/comm"), "corvanectl\n");
    if (c.settings.size() == 1 && c.callers) {
      EXPECT_EQ(started.find("tcache_count=2"), std::string::npos) << started;
    }
    // The agent asks docker on its own time, which on a busy machine can come after the last
    // line: wait for the whole environment the fake wrote.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(seen) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(seen)) << "the agent never ran docker";
    std::string child = testsupport::read_file(seen);
    EXPECT_EQ(child.find("CORVANECTL_CALLERS_"), std::string::npos) << child;
    if (c.callers) EXPECT_NE(child.find("GLIBC_TUNABLES=" + *c.callers + "\n"), std::string::npos) << child;
    else EXPECT_EQ(child.find("GLIBC_TUNABLES"), std::string::npos) << child;
    ASSERT_TRUE(agent.wait_for_handler(SIGINT));
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(), std::optional<int>(0));
  }
}

}  // namespace
