// `agent pair` and the pieces of `peer add` and `agent install --join` that need no second
// machine: the address hint, the busy port, the answer, the --join value.

#include "cli/commands/agentpair.hpp"

#include <gtest/gtest.h>

#include "cli/commands/confirm.hpp"
#include "cli/commands/peer.hpp"
#include "cli/commands/service/join.hpp"
#include "core/platform.hpp"
#include "support/fake_host.hpp"
#include "support/loopback.hpp"
#include "support/paths.hpp"

namespace {

using testsupport::FakeHost;
using testsupport::TempDir;

// An address is shown bare on port 34334, and any other port is appended. An IPv6 address needs
// brackets first, because its own colons would run into the port's: fe80::1 on 9000 becomes
// [fe80::1]:9000. One that already has brackets is not wrapped twice, and the placeholder
// <this-machine> is treated like any host name.
TEST(AgentPair, TheHintWritesThePortOnlyWhenItIsNotTheDefault) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{{"10.0.0.2", 34334, "10.0.0.2"},
                                         {"fe80::1", 34334, "fe80::1"},
                                         {"10.0.0.2", 9000, "10.0.0.2:9000"},
                                         {"fe80::1", 9000, "[fe80::1]:9000"},
                                         {"[fe80::1]", 9000, "[fe80::1]:9000"},
                                         {"box.local", 9000, "box.local:9000"},
                                         {"<this-machine>", 9000, "<this-machine>:9000"}}) {
    EXPECT_EQ(commands::agentpair::display_address(c.host, c.port), c.shown) << c.host << " " << c.port;
  }
  EXPECT_EQ(commands::agentpair::display_addresses({"10.0.0.2", "fe80::1"}, 9000),
            (std::vector<std::string>{"10.0.0.2:9000", "[fe80::1]:9000"}));
}

// Each call hands back a copy of whatever `result` holds at that moment, so a test can swap the
// interface list, or a failure, between calls on one Context. The Context is given a pointer to
// this object, so the object has to outlive it.
struct FakeFabric : fabric::FabricProvider {
  base::Result<std::vector<fabric::RawInterface>> result = std::vector<fabric::RawInterface>{};
  base::Result<std::vector<fabric::RawInterface>> raw_interfaces() override { return result; }
};

fabric::RawInterface up(std::string name, std::vector<std::string> addrs, bool wireless = false) {
  fabric::RawInterface r;
  r.name = std::move(name);
  r.addresses = std::move(addrs);
  r.active = true;
  r.wireless = wireless;
  return r;
}

TEST(AgentPair, TheHintNamesReachableAddressesBestLinkFirstElseTheHostName) {
  FakeHost host;
  FakeFabric fabric;
  commands::Context c{host, config::config_dir(host.env()), &fabric};
  fabric.result = std::vector<fabric::RawInterface>{up("lo", {"127.0.0.1/8"}), up("wlan0", {"192.168.1.5/24"}, true),
                                                    up("docker0", {"172.17.0.1/16"}),
                                                    up("eth0", {"10.0.0.2/24", "fe80::1/64"})};
  auto hosts = commands::agentpair::hint_hosts(c);
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[2], "192.168.1.5");  // wireless after the wired ones
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "10.0.0.2"), hosts.end());

  // The expected name comes from the same helper and fallback text, so the test does not depend on
  // what the machine running it is called.
  const std::string own = platform::hostname_or(host.env(), "<this-machine>");
  // Loopback alone gives another machine nothing to dial, so the hint falls back to the host name.
  fabric.result = std::vector<fabric::RawInterface>{up("lo", {"127.0.0.1/8"})};
  EXPECT_EQ(commands::agentpair::hint_hosts(c), std::vector<std::string>{own});
  // A failed interface listing ends in the same fallback and is not passed on as an error, because
  // the hint is only advice.
  fabric.result = base::fail(base::Error("boom"));
  EXPECT_EQ(commands::agentpair::hint_hosts(c), std::vector<std::string>{own});
}

// The port held, once with an agent's browser channel answering and once without: two
// different explanations, each with the bind's own error beneath.
TEST(AgentPair, ABusyPortIsExplained) {
  for (bool agent : {true, false}) {
    TempDir tmp;
    FakeHost host;
    host.real_files();
    // Set before the Context is built below, since config_dir works from the host's environment.
    // Each round gets its own temporary directory.
    host.environment.set("CORVANECTL_CONFIG_DIR", (tmp / "config").string());
    // This makes the probe of port 34333 find something answering, which is what selects the first
    // explanation.
    if (agent) host.open_ports.insert(34333);
    // A real listening socket, held until the end of the round, so that the bind inside run fails
    // with the system's own error. The number 98 expected below is Linux's code for an address in
    // use.
    testsupport::Listener held;
    commands::Context c{host, config::config_dir(host.env())};
    auto r = commands::agentpair::run(c, args::AgentPairArgs{held.port()});
    ASSERT_FALSE(r.ok());
    const std::string p = std::to_string(held.port());
    if (agent) {
      EXPECT_EQ(r.error().message(),
                "could not bind the peer port " + p +
                    ": this machine's agent is already running and holds it.\n\nThat agent adds machines through its "
                    "own join window, not through this command. On the machine you want to add this one FROM, open "
                    "the control page and use \"Show me how\" \u2014 it hands you one line to run here.\n\nThis "
                    "command is for a machine whose agent is not running yet.");
    } else {
      // With no answer to the probe the holder cannot be identified, so the text names both
      // candidates, the agent first.
      EXPECT_EQ(r.error().message(),
                "could not bind the peer port " + p +
                    ". Either this machine's agent holds it \u2014 it binds the same port, and one installed with "
                    "`--no-browser` or a custom `--port` will not have answered the probe above \u2014 or another "
                    "`corvanectl agent pair` is already waiting.\n\nIf you installed an agent on THIS machine, it is "
                    "almost certainly the agent: add machines through its join window instead \u2014 open the "
                    "control page on the machine you are adding this one FROM and use \"Show me how\". If you did "
                    "not, look for the other `corvanectl agent pair`.");
    }
    // The message ends a sentence, so its cause follows in brackets rather than after ".:".
    EXPECT_EQ(r.error().alternate().substr(r.error().message().size()), " (Address already in use (os error 98))");
    // The bind has to come before any output: a code printed without a listener behind it could
    // never be used.
    EXPECT_EQ(host.out_text, "");  // no code was shown
  }
}

TEST(Confirm, OnlyTheThreeYesesTrust) {
  // Whitespace around the answer is trimmed before it is compared.
  for (const char* yes : {"y", "Y", "yes", "  yes  ", "\tY"}) EXPECT_TRUE(commands::confirm::is_yes(yes)) << yes;
  // The match is exact after trimming, so "Yes" is refused although "Y" is taken. An empty answer
  // counts as no, so just pressing Enter trusts nothing.
  for (const char* no : {"Yes", "YES", "n", "", "ye", "yes please", "y y"}) {
    EXPECT_FALSE(commands::confirm::is_yes(no)) << no;
  }
}

TEST(Confirm, AReadFailureIsReported) {
  FakeHost host;
  commands::Context c{host, config::config_dir(host.env())};
  c.read_line = [] { return base::Result<std::optional<std::string>>(base::fail(base::Error("Bad file descriptor"))); };
  auto r = commands::confirm::read_answer(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().alternate(), "reading confirmation: Bad file descriptor");
  // End of input is not a failure: a missing line reads as the empty string, which is_yes refuses.
  // Only a real read error is reported, with "reading confirmation" in front.
  c.read_line = [] { return base::Result<std::optional<std::string>>(std::optional<std::string>()); };
  EXPECT_EQ(commands::confirm::read_answer(c).value(), "");
}

// The other machine chose its name: what it sent may hold escape sequences or characters
// that reorder a terminal line, and none of that reaches this terminal.
TEST(Confirm, AMachinesOwnNameIsShownSafely) {
  // The escape, the bell and the two direction controls (U+202E and U+2066) are dropped, while the
  // printable remains of the sequence stay. That is why "]0;owned" still appears in the expected
  // name.
  const fleet::DisplayName name("box\x1b]0;owned\x07\u202Eevil\u2066");
  const fleet::NodeId node = fleet::NodeId::parse(std::string(64, 'a')).value();
  EXPECT_EQ(commands::confirm::shown(name), "box]0;ownedevil");
  EXPECT_EQ(commands::confirm::paired_lines(name, node),
            "Paired with box]0;ownedevil (" + node.short_form() +
                ").\n  box]0;ownedevil has to have accepted too. If it said \"Nothing was trusted\",\n"
                "  pair again \u2014 otherwise it will look unreachable from here.\n");
}

TEST(InstallJoin, TheValueSplitsIntoCodeAndHosts) {
  using commands::service::JoinTarget;
  using commands::service::parse_join;
  EXPECT_EQ(parse_join("12345678@10.1.1.1").value(), (JoinTarget{"12345678", {"10.1.1.1"}}));
  // Spaces around the code and around each host are trimmed, and empty entries between commas are
  // dropped, so " a, ,b " yields a and b.
  EXPECT_EQ(parse_join(" 12345678 @ a, ,b ").value(), (JoinTarget{"12345678", {"a", "b"}}));
  struct Case {
    std::string value, error;
  };
  // Characters that are not digits are reported ahead of a wrong length: "1234" is told its count,
  // but "12-34567" is told about the dash. The split is at the last @, so "1234@5678@host" has the
  // code "1234@5678" and the stray @ is named. A host list of only spaces and commas counts as
  // empty.
  for (const Case& c : std::vector<Case>{
           {"1234@host", "that is not a join code: it is 4 digits, and this needs exactly 8"},
           {"12-34567@host", "that is not a join code: it must be exactly 8 digits, and this has \"-\" in it"},
           {"12ab5678@host", "that is not a join code: it must be exactly 8 digits, and this has \"ab\" in it"},
           {"1234@5678@host", "that is not a join code: it must be exactly 8 digits, and this has \"@\" in it"},
           {"12345678@", "--join names no machine to dial; expected <code>@<host>"},
           {"12345678@ , ", "--join names no machine to dial; expected <code>@<host>"},
           {"12345678",
            "expected --join <code>@<host>, for example --join 12345678@10.10.10.1\n(the whole value is shown by the "
            "machine you are joining)"}}) {
    auto r = parse_join(c.value);
    ASSERT_FALSE(r.ok()) << c.value;
    EXPECT_EQ(r.error().alternate(), c.error) << c.value;
  }
}

// The report tells of the bench grant only when one was asked for, and says it was granted
// only when it was written.
TEST(InstallJoin, TheReportSaysBenchGrantedOnlyWhenTheGrantWasWritten) {
  const std::string short_id = fleet::NodeId::parse(std::string(64, 'a')).value().short_form();
  const std::string joined = "joined box (" + short_id +
                             ")\n  verification words: w\n  the browser that invited this machine is showing the "
                             "same words.\n  If it is showing something else, run `corvanectl peer remove " +
                             short_id + "`.\n";
  const struct {
    // Three states: empty means no grant was asked for and adds no line, true confirms it, and
    // false gives the command that grants it afterwards.
    std::optional<bool> written;
    std::string before;
  } cases[] = {
      {std::nullopt, ""},
      {true, "  bench granted: this fleet may run certification gates here\n"},
      {false, "  the bench grant was NOT written; run `corvanectl peer grant-bench " + short_id + "`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written ? (*c.written ? "written" : "not written") : "not asked");
    EXPECT_EQ(commands::service::joined_report("box", short_id, "w", c.written), c.before + joined);
  }
}

// A code is taken as `agent pair` shows it ("3410 3415") or with a dash between the groups,
// by `peer add` and by `agent install --join` alike; anything else is refused as it always was.
TEST(TypedCode, TheShownFormsAreTakenAndTheRestRefusedAsBefore) {
  struct Case {
    std::string typed;
    std::string peer_add;  // the code, or the error's reason
    std::string join;      // the code, or the whole error
  };
  const std::string not_digits = "that is not a join code: it must be exactly 8 digits, and this has ";
  // One space or dash is accepted only between two groups of four digits. The two commands explain
  // a refusal differently: `peer add` checks length first, so "3410 341", which is 8 characters
  // long, gets past that and fails on its space, while "341-03415" is refused for being 9 long.
  // The join parser quotes the offending characters in both.
  for (const Case& c : std::vector<Case>{
           {"34103415", "34103415", "34103415"},
           {"3410 3415", "34103415", "34103415"},
           {"3410-3415", "34103415", "34103415"},
           {"3410 341", "every character has to be a digit", not_digits + "\" \" in it"},
           {"abcd efgh", "this one is 9 character(s)", not_digits + "\"abcd efgh\" in it"},
           {"3410  3415", "this one is 10 character(s)", not_digits + "\"  \" in it"},
           {"341-03415", "this one is 9 character(s)", not_digits + "\"-\" in it"},
       }) {
    SCOPED_TRACE(c.typed);
    auto added = commands::peer::check_code(c.typed);
    // A code accepted by mistake is compared with the refusal text and fails there, so the table
    // needs no separate column for success.
    if (added) EXPECT_EQ(*added, c.peer_add);
    else
      EXPECT_EQ(added.error().message(), "a pairing code is 8 digits, and " + c.peer_add +
                                             ". Read it off `corvanectl agent pair` on the machine you are adding.");
    // The host is a valid one, so any error here can only be about the code.
    auto joined = commands::service::parse_join(c.typed + "@10.0.0.9");
    EXPECT_EQ(joined ? joined->code : joined.error().alternate(), c.join);
  }
}

}  // namespace
