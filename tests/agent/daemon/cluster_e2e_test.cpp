// A multi-node launch end to end: two real agents, each in its own network namespace joined
// by a veth link, so each listens on the real peer port; pinned to each other by hand. A fake
// `docker` per agent keeps its containers in a state file. A page on alpha prepares and
// commits a two-rank cluster, the supervisor tears it down when beta's rank dies, and a
// prepare that is aborted frees both machines again. Needs root for the namespaces.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../browser/channel.hpp"
#include "../discovery/netns.hpp"
#include "agent/browser/guard.hpp"
#include "agent/identity/identity.hpp"
#include "protocol/fleet/pin.hpp"
#include "support/agent_key.hpp"
#include "support/agent_process.hpp"
#include "support/paths.hpp"

namespace {

using testsupport::AgentProcess;
using testsupport::NetnsPair;
using testsupport::TempDir;

// Rank containers live in `state`, one name a line; every `docker run` is kept in `runs`.
const char* kFakeDocker = R"SH(#!/bin/sh
state="$(dirname "$0")/state"; runs="$(dirname "$0")/runs"
touch "$state"
case "$1" in
  info) echo 24.0.7 ;;
  ps) exit 0 ;;
  rm)
    name="$3"
    if grep -qx "$name" "$state"; then grep -vx "$name" "$state" > "$state.new"; mv "$state.new" "$state"
    else echo "Error response from daemon: No such container: $name" >&2; exit 1; fi ;;
  run)
    echo "$*" >> "$runs"
    prev=""; for a in "$@"; do if [ "$prev" = "--name" ]; then echo "$a" >> "$state"; fi; prev="$a"; done
    echo 0123456789ab ;;
  inspect)
    for a in "$@"; do name="$a"; done
    if ! grep -qx "$name" "$state"; then echo "Error: No such object: $name" >&2; exit 1; fi
    case "$3" in
      *Labels*) printf '1\t%s\n' "$(echo "$name" | sed -e 's/^corvane-//' -e 's/-rank[0-9]*$//')" ;;
      *) echo true ;;
    esac ;;
  *) exit 0 ;;
esac
)SH";

// Members are initialised in the order declared and destroyed in reverse: `id` is built from
// `dir`, so it must stay below it, and `process` goes first at the end, while the directory it
// runs in still exists.
struct Agent {
  std::string name, ns, ip;
  TempDir dir;
  std::uint16_t port = 0;
  identity::Identity id = testsupport::planted_key(dir / "config");
  std::unique_ptr<AgentProcess> process;

  std::filesystem::path config() const { return dir / "config"; }
  std::filesystem::path bin() const { return dir / "bin"; }
  std::string hex() const { return id.node_id().to_string(); }
  std::string state() const { return testsupport::read_file(bin() / "state"); }
  std::string runs() const {
    // The fake writes `runs` only on a `docker run`, so before the first launch there is no file
    // and the answer is an empty string.
    return std::filesystem::exists(bin() / "runs") ? testsupport::read_file(bin() / "runs") : std::string();
  }
};

// One direction only: `holder` gets `other` as the single pin in its file, so mutual trust takes
// two calls with the arguments swapped.
void pin(const Agent& holder, const Agent& other) {
  const std::vector<fleet::pin::Pin> p{{other.id.node_id(), other.id.public_key_hex(),
                                        fleet::DisplayName(other.name), 1700000000, other.ip, false, false}};
  const auto path = holder.config() / "peers.json";
  testsupport::write_file(path, fleet::pin::file_text(p));
  // Replaces the whole mode with 0600, whatever the umask left on the new file.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Keeps only lines ended by a newline: "a\nb\nc" gives "a" and "b", and an unfinished tail is
// dropped.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    out.push_back(text.substr(from, nl - from));
  return out;
}

// Takes the first string field called `key`, with no unescaping; a missing key gives an empty
// string. The skip of `key.size() + 4` covers the key's two quotes, the colon and the value's
// opening quote: for `epoch`, 5 + 4 = 9 characters.
std::string value_after(const std::string& text, const std::string& key) {
  auto at = text.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  at += key.size() + 4;
  return text.substr(at, text.find('"', at) - at);
}

TEST(ClusterE2E, APagePreparesCommitsAndLosesARankThenAnAbortFreesBothMachines) {
  NetnsPair net;
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  // Declared after `net`, so both agents are gone before the namespaces object is destroyed.
  Agent alpha{"alpha", net.a(), "10.77.0.1"}, beta{"beta", net.b(), "10.77.0.2"};
  pin(alpha, beta);
  pin(beta, alpha);
  for (Agent* a : {&alpha, &beta}) {
    testsupport::write_file(a->bin() / "docker", kFakeDocker, true);
    // Found ahead of any real `nvidia-smi` because `bin` leads the PATH below, so the host's own
    // GPUs play no part.
    testsupport::write_file(a->bin() / "nvidia-smi", "#!/bin/sh\nexit 9\n", true);
    // Between 48000 and 48999: pid 12345 gives 48345. Both agents get the same number, which does
    // not clash because each binds it in its own namespace.
    a->port = 48000 + static_cast<std::uint16_t>(getpid() % 1000);
    const std::string path = a->bin().string() + ":/usr/bin:/bin";
    // The process is created inside the callback so that the child inherits the agent's namespace.
    ASSERT_TRUE(NetnsPair::run_in(a->ns, [&] {
      a->process = std::make_unique<AgentProcess>(
          std::vector<std::string>{"agent", "run", "--port", std::to_string(a->port), "--no-discovery"},
          testsupport::agent_env(a->dir.path(), path), a->dir.path());
    }));
    ASSERT_TRUE(a->process->wait_for_err("peer channel on 0.0.0.0:34334\n")) << a->name << ": " << a->process->err();
  }
  // The token becomes part of a client action below, so its line ending must go.
  std::string token = testsupport::read_file(alpha.config() / "browser.token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  const std::string url = "ws://127.0.0.1:" + std::to_string(alpha.port) + "/ws";
  // Each call is a fresh connection that presents the token, says hello and then pairs each send
  // with one reply. Only the last complete line of the transcript comes back, so an earlier reply
  // is lost when several messages are sent, and a client that printed nothing yields an empty
  // string. An epoch prepared in one call is committed or aborted in another, so it has to outlive
  // its connection.
  auto page = [&](std::vector<std::string> sends) {
    std::vector<std::string> actions{"token:" + token, "recv", "hello", "reply"};
    for (auto& s : sends) {
      actions.push_back("send:" + s);
      actions.push_back("reply");
    }
    std::string got;
    NetnsPair::run_in(alpha.ns, [&] { got = browsertest::ws_client(url, std::string(guard::PAGE_ORIGIN), actions); });
    auto lines = lines_of(got);
    return lines.empty() ? std::string() : lines.back();
  };

  // Alpha lists beta as paired, with its address, once its dialler has reached it.
  bool listed = false;
  // Up to 60 tries half a second apart, so about 30 s plus the time the page calls take.
  for (int i = 0; i < 60 && !listed; ++i) {
    auto nodes = page({R"({"type":"list_nodes","id":1})"});
    const auto row = nodes.find("\"id\":\"" + beta.hex() + "\"");
    const std::string rest = row == std::string::npos ? std::string() : nodes.substr(row);
    // Cuts at the next row's id, searching from 1 to step over beta's own; otherwise another
    // machine's `paired` could pass for beta's. If beta is last, the search finds nothing and the
    // rest is kept whole.
    const std::string beta_row = rest.substr(0, rest.find("\"id\":\"", 1));
    listed = beta_row.find("\"pairing\":\"paired\"") != std::string::npos &&
             beta_row.find("\"addr\":\"10.77.0.2\"") != std::string::npos;
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(listed) << alpha.process->err();

  // The tail shared by all three prepares, without its opening brace. Alpha comes first and is the
  // head, which is what the rank and master address checks below rely on.
  const std::string select = R"("recipe":"nemotron-3-nano-30b-a3b-nvfp4","nodes":[")" + alpha.hex() + R"(",")" + beta.hex() +
                             R"("],"head":")" + alpha.hex() + R"(","settings":{})";
  auto prepared = page({R"({"type":"prepare_cluster","id":2,)" + select + "}"});
  ASSERT_NE(prepared.find("\"may_commit\":true"), std::string::npos) << prepared << alpha.process->err();
  const std::string epoch = value_after(prepared, "epoch");
  ASSERT_EQ(epoch.size(), 32u) << prepared;

  auto started = page({R"({"type":"commit_cluster","id":3,"epoch":")" + epoch + "\"}"});
  ASSERT_NE(started.find("\"type\":\"cluster_started\""), std::string::npos) << started;
  EXPECT_NE(started.find("\"endpoint\":\"http://10.77.0.1:"), std::string::npos) << started;
  // Ranks follow the order of `nodes`: alpha runs 0 and beta 1, while both are given alpha's
  // address as master.
  for (const Agent* a : {&alpha, &beta}) {
    const std::string run = a->runs();
    const std::string rank = a == &alpha ? "0" : "1";
    EXPECT_NE(run.find("--rank " + rank), std::string::npos) << a->name << ": " << run;
    EXPECT_NE(run.find("--world-size 2"), std::string::npos) << run;
    EXPECT_NE(run.find("--master-addr 10.77.0.1"), std::string::npos) << run;
    EXPECT_NE(run.find("--master-port 29500"), std::string::npos) << run;
    EXPECT_NE(run.find("io.corvanectl.managed=1"), std::string::npos) << run;
    EXPECT_EQ(lines_of(a->state()).size(), 1u) << a->name;
  }

  // Beta's rank dies; within a supervision period alpha tears the cluster down.
  testsupport::write_file(beta.bin() / "state", "");
  // With its name gone from the state file, the fake's `inspect` fails on beta as it would for a
  // removed container.
  ASSERT_TRUE(alpha.process->wait_for_err(
      "cluster: beta stopped, so the cluster was torn down. A half cluster waits at a rendezvous that will never "
      "complete while its survivors hold their GPUs.\n",
      std::chrono::seconds(45)))
      << alpha.process->err();
  // Read without waiting, so alpha's container must already be removed when the teardown line is
  // logged.
  EXPECT_EQ(alpha.state(), "");
  auto stopped = page({R"({"type":"stop_cluster","id":4})"});
  EXPECT_NE(stopped.find("this agent did not start a cluster"), std::string::npos) << stopped;

  // A prepare that is aborted leaves both machines free for the next one.
  auto again = page({R"({"type":"prepare_cluster","id":5,)" + select + "}"});
  const std::string second = value_after(again, "epoch");
  ASSERT_NE(again.find("\"may_commit\":true"), std::string::npos) << again;
  auto aborted = page({R"({"type":"abort_cluster","id":6,"epoch":")" + second + "\"}"});
  // Compares the whole line, including the client's "< " prefix, so a change in field order fails
  // here too.
  EXPECT_EQ(aborted, "< {\"type\":\"cluster_prepared\",\"id\":6,\"epoch\":\"" + second +
                         "\",\"ranks\":[],\"may_commit\":false}");
  // Had the abort left either machine reserved, this could not be committable. It is left open on
  // purpose for the next step: the commit with the aborted epoch must be refused because another
  // prepare is now held.
  auto third = page({R"({"type":"prepare_cluster","id":7,)" + select + "}"});
  EXPECT_NE(third.find("\"may_commit\":true"), std::string::npos) << third;
  auto late = page({R"({"type":"commit_cluster","id":8,"epoch":")" + second + "\"}"});
  EXPECT_NE(late.find("this agent is holding a prepare for"), std::string::npos) << late;

  for (Agent* a : {&alpha, &beta}) {
    // Before a handler is installed, SIGINT would kill the process by default and there would be
    // no exit status 0 to check.
    ASSERT_TRUE(a->process->wait_for_handler(SIGINT));
    a->process->signal(SIGINT);
    EXPECT_EQ(a->process->wait_exit(), std::optional<int>(0)) << a->name;
  }
}

}  // namespace
