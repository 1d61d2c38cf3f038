// How refusals, failed dials, stray replies and outcomes become the bench commands' errors,
// and the JSON values their `--json` mode prints.

#include <gtest/gtest.h>

#include "agent/bench/link.hpp"
#include "agent/fleet/reach.hpp"
#include "cli/commands/bench/error.hpp"
#include "cli/commands/bench/lines.hpp"
#include "support/fake_host.hpp"

namespace {

using commands::bench::BenchError;
using commands::bench::BenchExit;
using commands::bench::ErrorObj;
using msg::bench::BenchRefusal;
using msg::bench::BenchRep;
using msg::bench_event::Outcome;
using msg::bench_event::Verdict;
using msg::bench_event::VerdictKind;
using peer::bench::DialError;

// Sixty-four `b` digits make a full id that is easy to tell in expected text: `to_string()` gives
// all 64 back, while messages shorten it to `bbbb-bbbb-bbbb-bbbb`.
const fleet::NodeId kNode = fleet::NodeId::parse(std::string(64, 'b')).value();
const boost::asio::ip::tcp::endpoint kAt(boost::asio::ip::make_address("10.0.0.2"), 34334);

// Each row sends one refusal through `from_refusal` and pins down what scripts depend on: the code
// string, the exit kind, whether a retry makes sense, and the hint. A missing grant is the one row
// that leaves the `refused:` family. It exits as NotPaired, because a person has to act on the
// node before any request can work.
TEST(BenchError, RefusalsCarryTheirCodeExitRetryRuleAndFix) {
  struct Case {
    BenchRefusal refusal;
    const char* code;
    BenchExit exit;
    // True in this table only for a full queue and for memory pressure, conditions that can clear
    // without the caller changing the request. Low disk space is reported as not retryable.
    bool retryable;
    // Empty means that the error must carry no hint at all, which is different from an empty
    // string. Memory pressure and low disk are the two rows without one.
    std::optional<std::string> fix;
  };
  // Hints are built from the refusal's own fields, so the numbers and names in a row must agree
  // with its text. `QueueFull{4, 30}` puts its second number into `retry after 30 s`, and the gate
  // list `{"g1", "g2"}` is joined into `one of: g1, g2`.
  const Case cases[] = {
      {{BenchRefusal::NotGranted{"corvanectl peer grant-bench laptop"}}, "not_granted", BenchExit::NotPaired, false,
       "on the node, run: corvanectl peer grant-bench laptop"},
      {{BenchRefusal::QueueFull{4, 30}}, "refused:queue_full", BenchExit::Refused, true, "retry after 30 s"},
      {{BenchRefusal::MemoryPressure{0.1, 0.5}}, "refused:memory_pressure", BenchExit::Refused, true, std::nullopt},
      {{BenchRefusal::NotConfigured{"no bench.yaml", "write one"}}, "refused:not_configured", BenchExit::Refused,
       false, "write one"},
      {{BenchRefusal::UnknownGate{"g9", {"g1", "g2"}}}, "refused:unknown_gate", BenchExit::Refused, false,
       "one of: g1, g2"},
      {{BenchRefusal::KeyConflict{msg::bench::JobId::parse("jb-1").value()}}, "refused:key_conflict",
       BenchExit::Refused, false, "pass a fresh --job-key"},
      {{BenchRefusal::Unsupported{2}}, "refused:unsupported", BenchExit::Refused, false,
       "upgrade corvanectl on the node"},
      {{BenchRefusal::DiskLow{1, 2}}, "refused:disk_low", BenchExit::Refused, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // The code is different in each row, so it is enough to tell which refusal a failed check
    // belongs to.
    SCOPED_TRACE(c.code);
    BenchError e = BenchError::from_refusal(c.refusal, kNode);
    EXPECT_EQ(e.obj.code, c.code);
    EXPECT_EQ(e.exit, c.exit);
    EXPECT_EQ(e.obj.retryable, c.retryable);
    EXPECT_EQ(e.obj.fix, c.fix);
    // The message has to be the refusal's own wording unchanged, so it is compared with
    // `to_string` and not with a second copy of the text.
    EXPECT_EQ(e.obj.message, msg::bench::to_string(c.refusal));
    EXPECT_EQ(e.obj.node_id, kNode.to_string());
    // `from_refusal` is given an id but no name, so the name stays empty. `from_reply`, which is
    // told the name, fills in both.
    EXPECT_EQ(e.obj.node, std::nullopt);
  }
}

// `from_dial` has to look through the error chain for a typed error and choose code, exit and
// message from what it finds. Failures of the handshake and a missing certificate end as
// `not_paired` and are not retryable, since repeating the dial changes nothing. The timeouts,
// connect failures and untyped errors in the table end as `unreachable` and may be retried.
TEST(BenchError, FailedDialsAreToldApartByTheTypedErrorInTheirChain) {
  // The one hint shared by all the `not_paired` rows. It is the same whatever went wrong in the
  // handshake, so the rows don't repeat it and the loop derives it from the exit kind.
  const std::string fix =
      "pair the two machines: `corvanectl peer list` on both shows who trusts whom; the node must also `peer "
      "grant-bench <this machine>`";
  // Builds the error as a caller would see it, with the typed DialError below an outer context. No
  // expected message contains `asking`, so the text must come from the typed error and not from
  // the top of the chain. The five seconds show only in the Timeout row.
  auto dial = [](DialError::Kind kind, std::optional<base::Error> source = {}) {
    // Context above the typed error must not hide it.
    return peer::bench::to_error(DialError{kind, kAt, std::chrono::seconds(5), std::move(source)}).context("asking");
  };
  struct Case {
    const char* what;
    base::Error error;
    const char* code;
    BenchExit exit;
    bool retryable;
    std::string message;
  };
  // For connect failures the `std::error_code` payload selects the advice: `connection_refused`
  // points to an agent that isn't running, `host_unreachable` to a machine that is away, and an
  // error without a payload gets no advice. For a Distrusted payload the name is stripped of
  // escapes, so `gpu\x1b[2J` becomes `gpu`, and an empty name falls back to the `box` passed to
  // `from_dial`. The last row has no typed error, so there the outer context does stay in the
  // message.
  const Case cases[] = {
      {"not pinned", dial(DialError::Kind::Handshake, base::Error("peer 0123 is not paired")), "not_paired",
       BenchExit::NotPaired, false, "TLS handshake with 10.0.0.2:34334: peer 0123 is not paired"},
      {"handshake broke", dial(DialError::Kind::Handshake, base::Error("early eof")), "not_paired",
       BenchExit::NotPaired, false,
       "TLS handshake with 10.0.0.2:34334: early eof \u2014 the node may not have this machine pinned, or the link "
       "broke mid-handshake"},
      {"no longer trusted",
       dial(DialError::Kind::Handshake, base::Error("the other machine ended the TLS session with the alert \"bad "
                                                    "certificate\"")
                                            .with_payload(peer::reach::Distrusted{"gpu\x1b[2J"})),
       "not_paired", BenchExit::NotPaired, false,
       "gpu no longer trusts this machine (it may have removed it); pair again"},
      {"no longer trusted, by a machine not named in the pins",
       dial(DialError::Kind::Handshake, base::Error("the alert").with_payload(peer::reach::Distrusted{})), "not_paired",
       BenchExit::NotPaired, false, "box no longer trusts this machine (it may have removed it); pair again"},
      {"no certificate", dial(DialError::Kind::NoCertificate), "not_paired", BenchExit::NotPaired, false,
       "10.0.0.2:34334 sent no certificate \u2014 the node may not have this machine pinned, or the link broke "
       "mid-handshake"},
      // What nothing answering suggests: the machine away, or its agent not running.
      {"timeout", dial(DialError::Kind::Timeout), "unreachable", BenchExit::Unreachable, true,
       "10.0.0.2:34334 did not answer within 5s \u2014 nothing answered there at all, so the machine may be off the "
       "network or no longer at that address"},
      {"refused connection",
       dial(DialError::Kind::Connect,
            base::Error("Connection refused").with_payload(std::make_error_code(std::errc::connection_refused))),
       "unreachable", BenchExit::Unreachable, true,
       "connecting to 10.0.0.2:34334: Connection refused \u2014 nothing listens on its peer port, so its agent may not "
       "be running (`corvanectl agent status` there tells)"},
      {"no route", dial(DialError::Kind::Connect, base::Error("No route to host").with_payload(std::make_error_code(
                                                                   std::errc::host_unreachable))),
       "unreachable", BenchExit::Unreachable, true,
       "connecting to 10.0.0.2:34334: No route to host \u2014 nothing answered there at all, so the machine may be "
       "off the network or no longer at that address"},
      {"a connect failure of another kind", dial(DialError::Kind::Connect, base::Error("Too many open files")),
       "unreachable", BenchExit::Unreachable, true, "connecting to 10.0.0.2:34334: Too many open files"},
      {"handshake timeout", dial(DialError::Kind::HandshakeTimeout), "unreachable", BenchExit::Unreachable, true,
       "TLS handshake with 10.0.0.2:34334 timed out"},
      {"anything else", base::Error("early eof").context("reading a peer frame length"), "unreachable",
       BenchExit::Unreachable, true, "reading a peer frame length: early eof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // `box` is the name the user gave. It has to appear as the error's node even where the message
    // speaks of the machine by address or by another name.
    BenchError e = BenchError::from_dial("box", c.error);
    EXPECT_EQ(e.obj.code, c.code);
    EXPECT_EQ(e.exit, c.exit);
    EXPECT_EQ(e.obj.retryable, c.retryable);
    EXPECT_EQ(e.obj.message, c.message);
    EXPECT_EQ(e.obj.node, "box");
    // The pairing advice must be present for each NotPaired row and absent for the others, where
    // pairing again would not help.
    EXPECT_EQ(e.obj.fix, c.exit == BenchExit::NotPaired ? std::optional(fix) : std::nullopt);
  }

  // A peer that is too old is a different typed error from DialError and has its own code and
  // exit, so it can't be mistaken for an unreachable machine. The message uses the name inside the
  // error, `gpu`, and not the `box` that was asked for.
  BenchError old = BenchError::from_dial("box", peer::bench::to_error(peer::bench::UnsupportedPeer{"gpu", kNode, 2}));
  EXPECT_EQ(old.obj.code, "unsupported_version");
  EXPECT_EQ(old.exit, BenchExit::Unsupported);
  EXPECT_EQ(old.obj.node_id, kNode.to_string());
  EXPECT_EQ(old.obj.fix, "upgrade corvanectl on the node");
  EXPECT_EQ(old.obj.message, "gpu (bbbb-bbbb-bbbb-bbbb) speaks peer protocol 2 and cannot carry bench frames (this "
                             "build speaks up to 3); upgrade it");
  // The name is the node's own: its line breaks and escapes go.
  BenchError named = BenchError::from_dial(
      "box", peer::bench::to_error(peer::bench::UnsupportedPeer{"g\x1b[2Jp\nu", kNode, 2}));
  // `g\x1b[2Jp\nu` has to come out as `gpu`: the escape sequence goes as a whole, including its
  // printable `[2J`, and the line break goes too. Only the start is compared because the rest is
  // the same sentence as above.
  EXPECT_TRUE(named.obj.message.starts_with("gpu (bbbb-bbbb-bbbb-bbbb) speaks")) << named.obj.message;
}

// Covers both ways a reply can be wrong for a command. A reply of another kind is treated like a
// failed connection and may be retried, while a Refused reply is passed on with the code and hint
// of its refusal.
TEST(BenchError, StrayRepliesAreUnreachableAndRefusalsKeepTheirOwnForm) {
  BenchError stray = BenchError::from_reply("box", BenchRep{BenchRep::Status{}});
  EXPECT_EQ(stray.obj.code, "unreachable");
  EXPECT_EQ(stray.exit, BenchExit::Unreachable);
  EXPECT_TRUE(stray.obj.retryable);
  // `rfind` with position 0 can match only at the very start, so this is a prefix check. It names
  // the kind of reply that arrived and leaves the rest of the wording open.
  EXPECT_EQ(stray.obj.message.rfind("unexpected reply Status", 0), 0u) << stray.obj.message;
  EXPECT_EQ(stray.obj.node, "box");

  // The two identities come from different places: the name is the argument, the id is the one
  // inside the Refused reply. The 7 of RateLimited ends up in the hint.
  BenchError refused = BenchError::from_reply(
      "box", BenchRep{BenchRep::Refused{kNode, BenchRefusal{BenchRefusal::RateLimited{7}}}});
  EXPECT_EQ(refused.obj.code, "refused:rate_limited");
  EXPECT_EQ(refused.obj.node, "box");
  EXPECT_EQ(refused.obj.node_id, kNode.to_string());
  EXPECT_EQ(refused.obj.fix, "retry after 7 s");
}

// Three things must hold together for `judge_outcome` to succeed: the job completed, its verdict
// is Pass, and its exit status is 0 or the -1 that stands for unknown. Each row below breaks at
// least one of them.
TEST(BenchError, OnlyACompletedJobWithAPassingVerdictAndNoKnownFailingExitPasses) {
  // Makes a Completed outcome with the two trailing members empty, which is why the messages below
  // end in `no record`. An empty `kind` gives an outcome without any verdict, and the verdict's
  // text is the fixed `t`.
  auto completed = [](std::optional<VerdictKind> kind, std::int32_t exit = 0) {
    std::optional<Verdict> v;
    if (kind) v = Verdict{*kind, "t"};
    return Outcome{Outcome::Completed{exit, v, std::nullopt, std::nullopt}};
  };
  EXPECT_TRUE(commands::bench::judge_outcome(kNode, completed(VerdictKind::Pass)).ok());
  // A child found again after a restart leaves its status unknown: the verdict decides.
  EXPECT_TRUE(commands::bench::judge_outcome(kNode, completed(VerdictKind::Pass, -1)).ok());
  struct Case {
    Outcome outcome;
    const char* code;
    BenchExit exit;
    const char* message;
  };
  // The message names what spoke against the run. With status 0 and an Info verdict only the gate
  // is quoted, but a status of 2 is put before the Pass verdict that it overrules. A status above
  // 128 is read as a signal, so 137 gives signal 9. In the Orphaned row the title sequence
  // disappears together with its payload `owned`, as do the colour code and the final line break,
  // leaving `gone red`.
  const Case cases[] = {
      {completed(std::nullopt), "job_failed", BenchExit::JobFailed, "run failed: exit status 0, no verdict, no record"},
      {completed(VerdictKind::Info), "job_failed", BenchExit::JobFailed, "run failed: the gate said Info: t, no record"},
      {completed(VerdictKind::Pass, 2), "job_failed", BenchExit::JobFailed,
       "run failed: exit status 2; the gate said Pass: t, no record"},
      // Killed by SIGKILL after its pass line.
      {completed(VerdictKind::Pass, 128 + 9), "job_failed", BenchExit::JobFailed,
       "run failed: killed by SIGKILL (signal 9); the gate said Pass: t, no record"},
      // What a node says reaches the terminal without its escapes and line breaks.
      {Outcome{Outcome::Orphaned{"gone\x1b]0;owned\x07\x1b[31m red\n"}}, "job_failed", BenchExit::JobFailed,
       "orphaned: gone red"},
      {Outcome{Outcome::Failed{msg::bench::JobState::Building, "cargo failed"}}, "job_failed", BenchExit::JobFailed,
       "failed while Building: cargo failed"},
      {Outcome{Outcome::Cancelled{kNode}}, "job_cancelled", BenchExit::Cancelled,
       "cancelled by bbbb-bbbb-bbbb-bbbb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto judged = commands::bench::judge_outcome(kNode, c.outcome);
    // The checks below read `error()`, so a result that unexpectedly succeeded has to stop the
    // test here.
    ASSERT_FALSE(judged.ok());
    EXPECT_EQ(judged.error().obj.code, c.code);
    EXPECT_EQ(judged.error().exit, c.exit);
    EXPECT_EQ(judged.error().obj.message, c.message);
    EXPECT_EQ(judged.error().obj.node_id, kNode.to_string());
    // Holds for cancelled and orphaned jobs as well: the outcome is final, and asking again would
    // give the same answer.
    EXPECT_FALSE(judged.error().obj.retryable);
  }
}

// The lines are compared as whole strings, not parsed, because key order and the absence of empty
// members are part of what is promised. Adding, renaming or moving a member changes these texts.
TEST(BenchLines, JsonValuesKeepTheirKeyOrderAndLeaveAbsentMembersOut) {
  // Node, node id and fix are unset here and must be missing from the object, not printed as null.
  // `retryable` is printed even when it is false.
  EXPECT_EQ(BenchError::create(BenchExit::Usage, "io", "m").obj.serialize().value(),
            R"({"code":"io","message":"m","retryable":false})");

  commands::bench::FetchedFile file{"record", "gates/g1.json", "/tmp/out/gates/g1.json", 12, std::string(64, 'c')};
  // A list becomes one array on a single line, and the byte count stays a bare number.
  EXPECT_EQ(commands::bench::to_line(std::vector{file}),
            R"([{"name":"record","relative_path":"gates/g1.json","path":"/tmp/out/gates/g1.json","bytes":12,"sha256":")" +
                std::string(64, 'c') + R"("}])");
  // An empty list still prints a valid array, so a reader of the output needs no special case for
  // it.
  EXPECT_EQ(commands::bench::to_line(std::vector<commands::bench::FetchedFile>{}), "[]");

  // The null third member must leave no trace in the JSON. The error object is nested under
  // `error` and follows the same rule for its own unset members.
  commands::bench::NodeEntry failed{"box", false, nullptr, BenchError::create(BenchExit::Unreachable, "unreachable",
                                                                              "box does not resolve")
                                                               .retryable()
                                                               .obj};
  // With neither of the optional members set, only `node` and `ok` remain.
  commands::bench::NodeEntry bare{"b2", true, nullptr, std::nullopt};
  EXPECT_EQ(commands::bench::to_line(std::vector{failed, bare}),
            R"([{"node":"box","ok":false,"error":{"code":"unreachable","message":"box does not resolve",)"
            R"("retryable":true}},{"node":"b2","ok":true}])");

  // The id is written in full here, not in the short form that messages use, and the Queued state
  // appears in lower case as `queued`.
  commands::bench::SubmitLine submit{"box", kNode.to_string(), msg::bench::JobId::parse("jb-9").value(), "k1", true,
                                     msg::bench::JobState::Queued, 2};
  EXPECT_EQ(commands::bench::to_line(submit), R"({"node":"box","node_id":")" + kNode.to_string() +
                                                  R"(","job_id":"jb-9","job_key":"k1","existing":true,)"
                                                  R"("state":"queued","position":2})");

  // The fake host keeps what is printed in `out_text` and can be told to fail, so both the line
  // ending and the write error are checked without a terminal.
  testsupport::FakeHost host;
  ASSERT_TRUE(commands::bench::print_json_line(host, std::vector{file}).ok());
  // The newline comes from `print_json_line`, as the strings from `to_line` above have none.
  EXPECT_EQ(host.out_text.back(), '\n');
  // From here on writing to the host fails. That must come back as an `io` error and not be
  // dropped, or a script would take missing output for success.
  host.out_broken = true;
  auto broken = commands::bench::print_json_line(host, std::vector{file});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().obj.code, "io");
  EXPECT_EQ(broken.error().exit, BenchExit::Usage);
}

namespace debug_forms {

using namespace std::chrono_literals;
// The identifier's own form, tested with the identifier.
const std::string kNodeForm = fleet::debug(kNode);

// The debug text shows only the fields that belong to each kind. Timeout prints its limit, while
// Connect, Handshake and Identity print their source. The `{}` given as timeout in the other rows
// must not appear.
TEST(BenchDebugForms, DialAttachAndVersionErrorsShowEveryFieldInOrder) {
  // An IPv6 address needs brackets to keep its own colons apart from the port, so this prints as
  // `[::1]:9`.
  const boost::asio::ip::tcp::endpoint v6(boost::asio::ip::make_address("::1"), 9);
  // Checks that a source with context is flattened into one string, outer part first, joined with
  // a colon.
  const base::Error chained = base::Error("Connection refused (os error 111)").context("connect");
  struct Case {
    std::string got, want;
  } cases[] = {
      {peer::bench::debug(DialError{DialError::Kind::Timeout, kAt, 1500ms, std::nullopt}),
       "Timeout { addr: 10.0.0.2:34334, timeout: 1.5s }"},
      {peer::bench::debug(DialError{DialError::Kind::Connect, v6, {}, chained}),
       "Connect { addr: [::1]:9, source: Error(\"connect: Connection refused (os error 111)\") }"},
      {peer::bench::debug(DialError{DialError::Kind::HandshakeTimeout, kAt, {}, std::nullopt}),
       "HandshakeTimeout { addr: 10.0.0.2:34334 }"},
      {peer::bench::debug(DialError{DialError::Kind::Handshake, kAt, {}, base::Error("alert \"bad\"")}),
       "Handshake { addr: 10.0.0.2:34334, source: Error(\"alert \\\"bad\\\"\") }"},
      {peer::bench::debug(DialError{DialError::Kind::NoCertificate, kAt, {}, std::nullopt}),
       "NoCertificate { addr: 10.0.0.2:34334 }"},
      {peer::bench::debug(DialError{DialError::Kind::Identity, kAt, {}, base::Error("not ed25519")}),
       "Identity { addr: 10.0.0.2:34334, source: Error(\"not ed25519\") }"},
      {peer::bench::debug(peer::bench::AttachRefused{kAt, kNode, BenchRefusal{BenchRefusal::RateLimited{7}}}),
       "AttachRefused { addr: 10.0.0.2:34334, by: " + kNodeForm + ", refusal: RateLimited { retry_after_s: 7 } }"},
      {peer::bench::debug(peer::bench::UnsupportedPeer{"gpu\n", kNode, 2}),
       "UnsupportedPeer { name: \"gpu\\n\", peer: " + kNodeForm + ", version_max: 2 }"},
  };
  // Needs no trace label, since the expected string already begins with the kind. Quotes and line
  // breaks inside values must come out escaped, as in `\"gpu\\n\"`.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The value is shown in the largest of s, ms, µs and ns in which it is at least 1, with a fraction
// that drops trailing zeros. So 999ms stays as it is, 1500ms becomes `1.5s`, and 1001ns becomes
// `1.001µs`. Seconds are the largest unit, so an hour and a nanosecond gives `3600.000000001s`.
// Zero reaches no unit and falls through to `0ns`.
TEST(BenchDebugForms, DurationsTakeTheLargestUnitThatIsAtLeastOne) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {5s, "5s"}, {1500ms, "1.5s"}, {999ms, "999ms"}, {1250us, "1.25ms"}, {2us, "2\u00b5s"}, {1001ns, "1.001\u00b5s"},
      {7ns, "7ns"}, {0ns, "0ns"}, {3600s + 1ns, "3600.000000001s"},
  };
  for (const Case& c : cases) EXPECT_EQ(peer::bench::debug_duration(c.d), c.want) << c.d.count();
}

TEST(BenchDebugForms, TheCommandErrorShowsItsExitKindAndObject) {
  // Listed in numeric order, because the loop compares each kind's position with its value. The
  // names below run in parallel, so a new kind needs an entry in both arrays and a higher loop
  // bound.
  const BenchExit kinds[] = {BenchExit::Usage,     BenchExit::Unreachable, BenchExit::NotPaired,
                             BenchExit::Refused,   BenchExit::JobFailed,   BenchExit::Cancelled,
                             BenchExit::StreamLost, BenchExit::Unsupported};
  const char* names[] = {"Usage",     "Unreachable", "NotPaired",  "Refused",
                         "JobFailed", "Cancelled",   "StreamLost", "Unsupported"};
  for (int i = 0; i < 8; ++i) {
    // The exit status is the discriminant: 1 for the first kind, never 0.
    EXPECT_EQ(static_cast<int>(kinds[i]), i + 1);
    EXPECT_EQ(commands::bench::debug(kinds[i]), names[i]);
  }

  // Shows what `create` leaves unset: no node, id or fix, and all three flags false.
  BenchError bare = BenchError::create(BenchExit::Usage, "io", "m");
  EXPECT_EQ(commands::bench::debug(bare),
            "BenchError { exit: Usage, obj: ErrorObj { code: \"io\", message: \"m\", node: None, node_id: None, "
            "fix: None, retryable: false }, json: false, reported: false }");
  // The `with_` calls and `retryable()` can be chained onto `create`. The id is stored in full, as
  // the 64 digits in the expected text show.
  BenchError full = BenchError::create(BenchExit::NotPaired, "not_paired", "say \"hi\"")
                        .with_node("box")
                        .with_node_id(kNode)
                        .with_fix("pair")
                        .retryable();
  // These two flags belong to the error as a whole and not to its object, so the debug form prints
  // them after `obj`. The display text below mentions neither.
  full.json = true;
  full.reported = true;
  EXPECT_EQ(commands::bench::debug(full),
            "BenchError { exit: NotPaired, obj: ErrorObj { code: \"not_paired\", message: \"say \\\"hi\\\"\", "
            "node: Some(\"box\"), node_id: Some(\"" +
                std::string(64, 'b') + "\"), fix: Some(\"pair\"), retryable: true }, json: true, reported: true }");
  // The display text is not the debug form: node, message and fix only.
  EXPECT_EQ(commands::bench::to_string(full), "box: say \"hi\"\n  fix: pair");
}

}  // namespace debug_forms

}  // namespace
