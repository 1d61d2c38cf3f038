/*
 * Starts real agents, pairs them, and checks that one can be driven through another. An Agent has
 * its key and ports settled when it is constructed, so a test knows its id before the process
 * exists; start then launches the process, which page, pair and stop rely on. Page traffic is a
 * list of action strings that greeted puts the token and hello in front of, and the client's
 * printed text is what gets searched. The order is start, then pair, then drive_relay, which needs
 * the pins that pairing leaves.
 */
#include "agent_fleet.hpp"

#include <csignal>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "../browser/channel.hpp"
#include "agent/browser/guard.hpp"
#include "core/io/process.hpp"
#include "core/ports.hpp"
#include "support/agent_key.hpp"
#include "support/prompted.hpp"

namespace fleettest {

namespace {

std::string token_of(const Agent& a) {
  std::string token = testsupport::read_file(a.config() / "browser.token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

}  // namespace

// Members are initialised in declaration order, so dir exists by the time planted_key writes under
// it, and address keeps its loopback default.
Agent::Agent(std::string name)
    : name(std::move(name)),
      port(testsupport::free_port()),
      peer_port(testsupport::free_port()),
      id(testsupport::planted_key(dir / "config")) {}

// The ports are fixed, so two such agents need different namespaces. start and peer_target read
// peer_port when called, so a test can change it until then.
Agent::Agent(std::string name, std::string netns, std::string address)
    : name(std::move(name)),
      netns(std::move(netns)),
      address(std::move(address)),
      port(ports::kBrowser),
      peer_port(ports::kPeer),
      id(testsupport::planted_key(dir / "config")) {}

// The two directories of fakes come before /bin on the path, so a lookup of docker or nvidia-smi
// finds the fake first.
Tools::Tools() {
  docker.answer("info", "24.0.7\n");
  docker.answer("ps", "");
  const auto bin = scratch / "bin";
  testsupport::write_file(bin / "nvidia-smi", "#!/bin/sh\nexit 9\n", true);
  path = docker.bin().string() + ":" + bin.string() + ":/bin";
}

std::string Agent::peer_target() const {
  return netns.empty() || peer_port != ports::kPeer ? address + ":" + std::to_string(peer_port) : address;
}

std::vector<std::string> Agent::wrapper() const {
  if (netns.empty()) return {};
  return {"/usr/sbin/ip", "netns", "exec", netns};
}

::testing::AssertionResult Agent::start(const std::string& path, bool discovery) {
  std::vector<std::string> args{"agent", "run"};
  if (!discovery) args.push_back("--no-discovery");
  if (netns.empty()) {
    args.insert(args.end(), {"--port", std::to_string(port), "--peer-port", std::to_string(peer_port)});
  } else if (peer_port != ports::kPeer) {
    args.insert(args.end(), {"--peer-port", std::to_string(peer_port)});
  }
  auto environment = testsupport::agent_env(dir.path(), path);
  // insert keeps keys that are already there, so env can add variables but not replace one that
  // agent_env has set.
  environment.insert(env.begin(), env.end());
  process = std::make_unique<testsupport::AgentProcess>(args, environment, dir.path(), wrapper());
  // The newline ends the match, so a wait for port 4000 is not met by a line that says 40001.
  if (process->wait_for_err("peer channel on 0.0.0.0:" + std::to_string(peer_port) + "\n"))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << name << " did not open its peer channel: " << process->err();
}

std::string Agent::page(const std::vector<std::string>& actions) const {
  return browsertest::ws_client("ws://127.0.0.1:" + std::to_string(port) + "/ws", std::string(guard::PAGE_ORIGIN),
                                actions, wrapper());
}

void Agent::stop() {
  // Until a handler is installed SIGINT kills the process outright, and the exit with 0 expected
  // below would not be seen.
  ASSERT_TRUE(process->wait_for_handler(SIGINT)) << name;
  process->signal(SIGINT);
  EXPECT_EQ(process->wait_exit(), std::optional<int>(0)) << name << ": " << process->err();
}

// The greeting accounts for the first two lines the client prints, so replies to the caller's own
// actions start at index 2.
std::vector<std::string> greeted(const Agent& a, std::vector<std::string> actions) {
  std::vector<std::string> all{"token:" + token_of(a), "recv", "hello", "reply"};
  all.insert(all.end(), actions.begin(), actions.end());
  return all;
}

::testing::AssertionResult pair(const Agent& host, const Agent& joiner, bool grant_control, const std::string& path,
                                const std::filesystem::path& scratch) {
  const std::string minted = host.page(greeted(
      host, {std::string("send:{\"type\":\"mint_join_code\",\"id\":1,\"allow_control\":") +
                 (grant_control ? "true" : "false") + "}",
             "reply"}));
  std::smatch m;
  static const std::regex code_re("\"code\":\"([0-9]{8})\"");
  if (!std::regex_search(minted, m, code_re))
    return ::testing::AssertionFailure() << host.name << " minted no code: " << minted << host.process->err();
  // Copies the digits out, as the match only points into minted.
  const std::string code = m[1];

  testsupport::PromptedProcess add({"peer", "add", host.peer_target(), "--code", code},
                                   testsupport::agent_env(joiner.dir.path(), path), scratch,
                                   "add-" + joiner.name + "-to-" + host.name, joiner.wrapper());
  if (!add.wait_for_out("  Do they match? [y/N] "))
    return ::testing::AssertionFailure() << "peer add from " << joiner.name << ": " << add.out() << add.err()
                                         << host.process->err();
  add.send("y\n");
  if (add.wait_exit() != std::optional<int>(0))
    return ::testing::AssertionFailure() << "peer add from " << joiner.name << " failed: " << add.out() << add.err();
  // The host pinned the joiner when the ceremony completed, and says so.
  if (!host.process->wait_for_err("(" + joiner.short_id() + ") \u2014 verification words: "))
    return ::testing::AssertionFailure() << host.name << " did not pin " << joiner.name << ": "
                                         << host.process->err();
  return ::testing::AssertionSuccess();
}

void drive_relay(const Agent& alpha, const Agent& beta, const Agent& gamma, const std::string& path,
                 const std::filesystem::path& scratch) {
  // Alpha's page lists beta as reached through gamma once gamma has reached beta and alpha has
  // heard gamma vouch for it. Gamma vouches for beta from the moment it pins it, as not yet
  // reachable, so the row alone is not enough.
  bool vouched = false;
  for (int i = 0; i < 60 && !vouched; ++i) {
    auto listed = alpha.page(greeted(alpha, {"send:{\"type\":\"list_nodes\",\"id\":1}", "reply"}));
    vouched = listed.find("\"reached_via\":\"" + gamma.hex() + "\"") != std::string::npos;
    if (!vouched) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(vouched) << gamma.process->err();

  // These files order the page against the grant by existing, so neither may be left in scratch
  // from an earlier run.
  const auto marked = scratch / "refused", granted = scratch / "granted";
  auto status_on = [](const Agent& a, int id) {
    return "send:{\"type\":\"status\",\"id\":" + std::to_string(id) + ",\"on\":\"" + a.hex() + "\"}";
  };
  std::string got;
  // page blocks until its client ends, and the grant has to happen in the middle of that
  // connection, hence the thread. got is read only after the join, so it needs no lock.
  std::thread page([&] {
    got = alpha.page(greeted(alpha, {status_on(gamma, 1), "reply", "mark:" + marked.string(),
                                     "await:" + granted.string(), status_on(gamma, 2), "reply", status_on(beta, 3),
                                     "reply"}));
  });
  // Waits up to about 30 s (3000 times 10 ms) for the first reply to have come; a grant made
  // sooner could let request 1 through.
  for (int i = 0; i < 3000 && !std::filesystem::exists(marked); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    testsupport::AgentProcess grant({"peer", "grant-control", alpha.hex()},
                                    testsupport::agent_env(gamma.dir.path(), path), scratch);
    // This must not be an ASSERT: returning here would destroy a joinable thread, which terminates
    // the program, and would leave the page waiting for the granted file.
    EXPECT_EQ(grant.wait_exit(), std::optional<int>(0)) << grant.err();
  }
  testsupport::write_file(granted, "");
  page.join();

  std::vector<std::string> frames;
  for (std::size_t from = 0, nl; (nl = got.find('\n', from)) != std::string::npos; from = nl + 1)
    frames.push_back(got.substr(from, nl - from));
  // Two greeting lines and three replies; stopping here on any other count keeps the indexes below
  // in range.
  ASSERT_EQ(frames.size(), 5u) << got;
  EXPECT_EQ(frames[2], "< {\"type\":\"error\",\"id\":1,\"error\":{\"code\":\"control_refused\",\"node\":\"" + gamma.hex() +
                           "\",\"reason\":\"" + alpha.short_id() + " is paired with " + gamma.short_id() +
                           " but not granted control of it. Run `corvanectl peer grant-control " + alpha.short_id() +
                           "` ON " + gamma.short_id() + " to allow it.\"}}");
  EXPECT_EQ(frames[3], "< {\"type\":\"status\",\"id\":2,\"running\":[],\"on\":\"" + gamma.hex() + "\",\"via\":null}");
  // Beta's answer names gamma in via, where gamma's own answer has null: that is what tells a
  // relayed reply from a direct one.
  EXPECT_EQ(frames[4], "< {\"type\":\"status\",\"id\":3,\"running\":[],\"on\":\"" + beta.hex() + "\",\"via\":\"" +
                           gamma.hex() + "\"}");
}

}  // namespace fleettest
