// Two real agents paired the way a person pairs them, each in a network namespace of its own
// on the standard ports with discovery on, on one segment (a bridge in a third namespace).
// Every command the program prints for the person to run (the control refusal, the grant's
// "Withdraw with" line, a `peer list` fingerprint) is then run exactly as printed, on the
// machine it names, and has to work. Control is asked for right after the join, before the
// dialler has reached the new machine; and the page hears that a machine became unreachable
// when its cable is pulled. Needs root (skipped otherwise).

#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_fleet.hpp"
#include "namespaces.hpp"

namespace {

using fleettest::Agent;
using fleettest::Namespaces;

struct Ran {
  std::optional<int> exit;
  std::string out, err;
};

// Runs `printed` ("corvanectl peer …", as the program printed it) with `on`'s config dir, in
// its namespace.
Ran run_as_printed(const Agent& on, const std::string& printed, const std::string& path,
                   const std::filesystem::path& scratch) {
  static int runs = 0;
  std::istringstream words(printed);
  std::vector<std::string> argv;
  for (std::string w; words >> w;) argv.push_back(w);
  EXPECT_FALSE(argv.empty());
  EXPECT_EQ(argv.front(), "corvanectl") << printed;
  argv.erase(argv.begin());
  const auto dir = scratch / ("run" + std::to_string(++runs));
  std::filesystem::create_directories(dir);
  testsupport::AgentProcess p(argv, testsupport::agent_env(on.dir.path(), path), dir, on.wrapper());
  Ran r;
  r.exit = p.wait_exit();
  r.out = p.out();
  r.err = p.err();
  return r;
}

std::string status_on(const Agent& target, int id) {
  return "send:{\"type\":\"status\",\"id\":" + std::to_string(id) + ",\"on\":\"" + target.hex() + "\"}";
}

// The one reply of `from`'s page to a status request on `target`.
std::string status_reply(const Agent& from, const Agent& target) {
  return from.page(fleettest::greeted(from, {status_on(target, 1), "reply"}));
}

// The FINGERPRINT column of `name`'s row in what `peer list` printed.
std::string fingerprint_of(const std::string& listing, const std::string& id_short) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream cols(line);
    std::string name, print;
    cols >> name >> print;
    if (print == id_short) return print;
  }
  return "";
}

TEST(PairNetnsE2E, EveryPrintedCommandWorksAsPrintedAndThePageHearsOfAPulledCable) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces spaces;  // deleted last, after the agents in them have stopped
  std::string why;
  const std::string ns_alpha = spaces.add("pa", why);
  if (ns_alpha.empty()) GTEST_SKIP() << "cannot make a network namespace here: " << why;
  const std::string ns_beta = spaces.add("pb", why);
  ASSERT_FALSE(ns_beta.empty()) << why;
  const std::string hub = spaces.add("ph", why);
  ASSERT_FALSE(hub.empty()) << why;
  ASSERT_EQ(spaces.bridge(hub), "");
  ASSERT_EQ(spaces.attach(ns_alpha, "10.198.0.1", hub, "pa"), "");
  ASSERT_EQ(spaces.attach(ns_beta, "10.198.0.2", hub, "pb"), "");

  const fleettest::Tools tools;
  const std::string& path = tools.path;
  const std::filesystem::path& scratch = tools.scratch.path();
  Agent alpha{"alpha", ns_alpha, "10.198.0.1"}, beta{"beta", ns_beta, "10.198.0.2"};
  for (Agent* a : {&alpha, &beta}) ASSERT_TRUE(a->start(path, true));

  // Alpha's discovery sees beta before they pair.
  bool seen = false;
  for (int i = 0; i < 60 && !seen; ++i) {
    auto listed = alpha.page(fleettest::greeted(alpha, {"send:{\"type\":\"list_nodes\",\"id\":1}", "reply"}));
    seen = listed.find("\"id\":\"" + beta.hex() + "\"") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(seen) << "alpha's discovery never saw beta: " << alpha.process->err();

  // Beta joins alpha. Alpha's pin of beta holds no address; only discovery knows where beta
  // is until the dialler reaches it. Control is asked for at once: the route exists, and beta
  // refuses since it never granted alpha control, printing what to run and where.
  ASSERT_TRUE(fleettest::pair(alpha, beta, false, path, scratch));
  const std::string refused = status_reply(alpha, beta);
  EXPECT_EQ(refused.find("not_routable"), std::string::npos) << refused;
  std::smatch m;
  static const std::regex run_on("Run `(corvanectl [^`]+)` ON ([0-9a-f-]+) to allow it");
  ASSERT_TRUE(std::regex_search(refused, m, run_on)) << refused;
  const std::string grant = m[1], where = m[2];
  ASSERT_EQ(where, beta.short_id()) << refused;
  EXPECT_EQ(grant, "corvanectl peer grant-control " + alpha.short_id());

  // The grant, as printed, on the machine it names.
  Ran granted = run_as_printed(beta, grant, path, scratch);
  ASSERT_EQ(granted.exit, std::optional<int>(0)) << granted.err;
  EXPECT_NE(status_reply(alpha, beta).find("\"type\":\"status\""), std::string::npos);

  // Its "Withdraw with" line, as printed.
  static const std::regex withdraw("Withdraw with `(corvanectl [^`]+)`\\.");
  ASSERT_TRUE(std::regex_search(granted.out, m, withdraw)) << granted.out;
  Ran withdrawn = run_as_printed(beta, m[1], path, scratch);
  ASSERT_EQ(withdrawn.exit, std::optional<int>(0)) << withdrawn.err;
  EXPECT_NE(withdrawn.out.find("Revoked control from"), std::string::npos) << withdrawn.out;
  EXPECT_NE(status_reply(alpha, beta).find("control_refused"), std::string::npos);

  // A fingerprint as `peer list` shows it names the machine in every `peer` command.
  Ran listed = run_as_printed(beta, "corvanectl peer list", path, scratch);
  ASSERT_EQ(listed.exit, std::optional<int>(0)) << listed.err;
  const std::string print = fingerprint_of(listed.out, alpha.short_id());
  ASSERT_FALSE(print.empty()) << listed.out;
  for (const char* verb : {"grant-bench", "revoke-bench", "grant-control"}) {
    Ran r = run_as_printed(beta, std::string("corvanectl peer ") + verb + " " + print, path, scratch);
    EXPECT_EQ(r.exit, std::optional<int>(0)) << verb << ": " << r.err;
  }
  EXPECT_NE(status_reply(alpha, beta).find("\"type\":\"status\""), std::string::npos);

  // The cable between beta and the switch is pulled: alpha's page is told that beta became
  // unreachable, and that nothing can be launched there now.
  const auto marked = scratch / "watching";
  std::string heard;
  std::thread page([&] {
    heard = alpha.page(fleettest::greeted(
        alpha, {"send:{\"type\":\"watch_fleet\",\"id\":1,\"vitals\":false}", "reply", "mark:" + marked.string(),
                "until:\"pairing\":\"unreachable\""}));
  });
  for (int i = 0; i < 3000 && !std::filesystem::exists(marked); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(spaces.cut(hub, "pb"), "");
  page.join();
  const auto last = heard.rfind("< ");
  ASSERT_NE(last, std::string::npos) << heard;
  const std::string event = heard.substr(last);
  EXPECT_NE(event.find("\"type\":\"fleet_event\""), std::string::npos) << event;
  EXPECT_NE(event.find("\"id\":\"" + beta.hex() + "\""), std::string::npos) << event;
  EXPECT_NE(event.find("\"can_launch\":false"), std::string::npos) << event;

  // Alpha drops beta by the fingerprint its own list shows.
  Ran mine = run_as_printed(alpha, "corvanectl peer list", path, scratch);
  const std::string beta_print = fingerprint_of(mine.out, beta.short_id());
  ASSERT_FALSE(beta_print.empty()) << mine.out;
  Ran removed = run_as_printed(alpha, "corvanectl peer remove " + beta_print, path, scratch);
  EXPECT_EQ(removed.exit, std::optional<int>(0)) << removed.err;

  for (Agent* a : {&alpha, &beta}) a->stop();
}

}  // namespace
