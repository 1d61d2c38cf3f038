#pragma once
// Real agents for the peer channel's end-to-end tests: the built binary, each with its own
// config dir and key (made by the test, so it knows every id beforehand), optionally inside
// a network namespace; a real page client for each; and pairing through the real ceremony,
// a join code minted on one agent's page and `peer add` run from the other's config dir.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../launch/fake_docker.hpp"
#include "agent/identity/identity.hpp"
#include "support/agent_process.hpp"
#include "support/loopback.hpp"
#include "support/paths.hpp"

namespace fleettest {

struct Agent {
  // On loopback with ports of its own.
  explicit Agent(std::string name);
  // Inside the network namespace `netns`, on the standard ports (a test may give it a peer port
  // of its own before it starts), reached at `address`.
  Agent(std::string name, std::string netns, std::string address);

  std::string name;
  testsupport::TempDir dir;
  std::string netns;  // empty: the test's own namespace
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::uint16_t peer_port = 0;
  identity::Identity id;
  std::unique_ptr<testsupport::AgentProcess> process;
  // Set for `agent run` beside the test's own environment.
  std::map<std::string, std::string> env;

  std::filesystem::path config() const { return dir / "config"; }
  std::string hex() const { return id.node_id().to_string(); }
  std::string short_id() const { return id.node_id().short_form(); }
  // Where other machines reach its peer channel.
  std::string peer_target() const;
  // What runs a program in its namespace (nothing outside one).
  std::vector<std::string> wrapper() const;

  // Starts `agent run` with `path` as PATH and waits until its peer channel is on; without
  // discovery unless `discovery`.
  ::testing::AssertionResult start(const std::string& path, bool discovery = false);
  // Runs the page client (tests/data/browser/ws_client.py) against its browser channel,
  // greeted with its token, in its namespace; gives what the client printed.
  std::string page(const std::vector<std::string>& actions) const;
  // Interrupts the agent and waits for it to exit with 0.
  void stop();
};

// What the agents of a relay test run with: a `docker` that knows no containers and an
// `nvidia-smi` that fails, both first on `path`; pairing keeps its files in `scratch`.
struct Tools {
  Tools();

  testsupport::TempDir scratch;
  testsupport::FakeDocker docker;
  std::string path;
};

// The same page action list with the greeting in front.
std::vector<std::string> greeted(const Agent& a, std::vector<std::string> actions);

// Pairs `joiner` with `host`: a join code minted on host's page (giving the joiner control of
// host when `grant_control`), then `peer add` from joiner's config dir (in its namespace),
// answered yes. Both pins are in place when it succeeds.
::testing::AssertionResult pair(const Agent& host, const Agent& joiner, bool grant_control, const std::string& path,
                                const std::filesystem::path& scratch);

// Alpha's page drives gamma (refused until gamma grants alpha control, then served on the same
// connection) and beta through gamma, which vouches for it. Alpha must have paired with gamma,
// and gamma with beta with beta granting gamma control.
void drive_relay(const Agent& alpha, const Agent& beta, const Agent& gamma, const std::string& path,
                 const std::filesystem::path& scratch);

}  // namespace fleettest
