// Bench sessions against scripted nodes: the address fall-back of one exchange, the
// re-attach decision, and following a job across lost links to its outcome.

#include <fstream>

#include <gtest/gtest.h>

#include "cli/commands/bench/session.hpp"
#include "scripted_node.hpp"

namespace {

using namespace std::chrono_literals;
using benchtest::Script;
using commands::bench::BenchError;
using commands::bench::BenchExit;
using commands::bench::session::Reconnect;
using msg::bench::BenchRefusal;
using msg::bench::BenchRep;
using msg::bench::BenchReq;
using msg::bench::JobState;

// The address tests need only some request to send. This one names no job, unlike the status that
// a follow sends for its own job.
const BenchReq kStatus{BenchReq::Status{}};
// The id that scripted refusals claim to come from. It differs from the node's real key id, so a
// test can tell that an error took its id from the refusal.
const fleet::NodeId kBy = fleet::NodeId::parse(std::string(64, 'e')).value();

// Pins are held by each side for itself, so both calls are needed. With only one of them the
// exchange ends in `not_paired`, as the stranger case below shows.
struct Paired {
  benchtest::Client client;
  benchtest::Machine node;
  Paired() {
    benchtest::pin(client.me, node);
    benchtest::pin(node, client.me);
  }
};

// Sends a single reply and then holds the connection, since `hold` keeps its default of true. The
// client has to finish on the reply itself, not on the link closing.
Script answering(BenchRep rep) {
  Script s;
  s.frames = {benchtest::reply(std::move(rep))};
  return s;
}

TEST(BenchSession, TriesTheNextAddressOnlyWhileTheNodeIsUnreachable) {
  {
    Paired p;
    benchtest::ScriptedNode node(p.node, {answering(BenchRep{BenchRep::Status{}})});
    // Dialling this address fails before any request is sent, which is the one kind of failure
    // that moves on to the next address. `got->address` then names the address that answered.
    const auto nowhere = benchtest::closed_port();
    auto got = p.client.session.request("box", {nowhere, node.endpoint()}, kStatus);
    ASSERT_TRUE(got.ok()) << got.error().obj.message;
    EXPECT_EQ(got->address, node.endpoint());
    EXPECT_EQ(got->node, p.node.id->node_id());
  }
  {
    // A refusal ends the exchange: the second address is never asked.
    Paired p;
    // The error is put together from two sources: the node name "box" is the one passed to
    // `request`, while the node id is the one inside the refusal.
    benchtest::ScriptedNode first(p.node, {answering(BenchRep{BenchRep::Refused{kBy, {BenchRefusal::Busy{"a build", 9}}}})});
    benchtest::ScriptedNode second(p.node, {answering(BenchRep{BenchRep::Status{}})});
    auto got = p.client.session.request("box", {first.endpoint(), second.endpoint()}, kStatus);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().obj.code, "refused:busy");
    EXPECT_EQ(got.error().obj.node, "box");
    EXPECT_EQ(got.error().obj.node_id, kBy.to_string());
    EXPECT_TRUE(second.requests().empty());
  }
  {
    // So does a node that does not trust this machine.
    benchtest::Client client;
    benchtest::Machine stranger;
    // Only the client holds a pin here, so its own check of the node passes and the missing trust
    // is on the node's side.
    benchtest::pin(client.me, stranger);
    benchtest::ScriptedNode first(stranger, {});
    benchtest::ScriptedNode second(stranger, {answering(BenchRep{BenchRep::Status{}})});
    auto got = client.session.request("box", {first.endpoint(), second.endpoint()}, kStatus);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().obj.code, "not_paired") << got.error().obj.message;
    EXPECT_EQ(got.error().exit, BenchExit::NotPaired);
    EXPECT_TRUE(second.requests().empty());
  }
  {
    // With no address there is nothing to dial, so neither pins nor a node are set up. The error
    // still counts as unreachable and retryable.
    benchtest::Client client;
    auto got = client.session.request("box", {}, kStatus);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().obj.message, "no addresses to dial");
    EXPECT_EQ(got.error().obj.code, "unreachable");
    EXPECT_TRUE(got.error().obj.retryable);
  }
}

// Marked retryable because `after_failure` waits and allows another attempt only for such errors.
// Others come straight back to the caller.
BenchError lost(const char* message = "link broke") {
  return BenchError::create(BenchExit::StreamLost, "stream_lost", message).retryable().with_node("box");
}

// The fake host records sleeps without sleeping, so the delays can be compared exactly and the
// test takes no real time.
TEST(BenchSession, ReattachmentBacksOffWithinAWindowThatProgressResets) {
  testsupport::FakeHost host;
  Reconnect r;
  // The delay doubles from 2 s and is capped at 30 s, so the fifth is 30 and not 32. All six add
  // up to 90 s, well inside the window of 3600 s.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(r.after_failure(lost(), 3600, host).ok());
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(host.slept, (std::vector<ms>{2s, 4s, 8s, 16s, 30s, 30s}));
  // The notices pile up in `err_text`, one for each failure. The first is 43 characters long with
  // its newline.
  EXPECT_EQ(host.err_text.substr(0, 43), "link lost (link broke); re-attaching in 2s\n");

  // An event in between starts again from the shortest delay.
  r.clear();
  // Drops the earlier delays from the record, so that the comparison sees only the one after the
  // reset.
  host.slept.clear();
  ASSERT_TRUE(r.after_failure(lost(), 3600, host).ok());
  EXPECT_EQ(host.slept, std::vector<ms>{2s});

  // Once the run of failures has lasted the window, the follow gives up.
  Reconnect timed;
  // Delays of 2 s and 4 s put the third failure at 6 s, past the window of 5 s, so it returns an
  // error instead of waiting again.
  host.slept.clear();
  ASSERT_TRUE(timed.after_failure(lost(), 5, host).ok());
  ASSERT_TRUE(timed.after_failure(lost(), 5, host).ok());  // 2 s in
  auto given_up = timed.after_failure(lost("read failed"), 5, host);  // 6 s in
  ASSERT_FALSE(given_up.ok());
  // The last failure's message is kept and the note added to it. The note gives the window, 5s,
  // not the 6 s that passed.
  EXPECT_EQ(given_up.error().obj.message, "read failed (gave up after 5s of re-attaching)");
  EXPECT_EQ(given_up.error().obj.code, "stream_lost");
  EXPECT_EQ(given_up.error().exit, BenchExit::StreamLost);
  EXPECT_EQ(given_up.error().obj.node, "box");

  // A window of 0 ends at the first failure; an error that is not retryable passes through.
  Reconnect none;
  auto at_once = none.after_failure(BenchError::create(BenchExit::StreamLost, "stream_lost", "gone").retryable(), 0,
                                    host);
  ASSERT_FALSE(at_once.ok());
  EXPECT_EQ(at_once.error().obj.message, "gone (gave up after 0s of re-attaching)");
  // This error was made without `with_node`, and the missing name is shown as a question mark.
  EXPECT_EQ(at_once.error().obj.node, "?");
  // Not marked retryable, so even a window of an hour brings no wait and no "gave up" note.
  auto unchanged = none.after_failure(BenchError::create(BenchExit::NotPaired, "not_paired", "no pin"), 3600, host);
  ASSERT_FALSE(unchanged.ok());
  EXPECT_EQ(unchanged.error().obj.message, "no pin");
}

// What a follow returned, together with the seqs it handed to the callback in the order they came.
// Repeated or missing events show up there.
struct Followed {
  base::Result<msg::bench_event::Outcome, BenchError> result;
  std::vector<std::uint64_t> seqs;
};

Followed follow(Paired& p, const benchtest::ScriptedNode& node, std::uint64_t window_s) {
  // The result needs some value to start with. This failure is a placeholder that the follow's own
  // result replaces.
  Followed f{base::fail(lost()), {}};
  auto addr = commands::bench::address::parse_node("box").value();
  // The 0 means no event has been seen yet, so the first attach asks for seq 1. "box" is only the
  // name used in messages; the dialling goes to the endpoint.
  f.result = commands::bench::session::follow(p.client.session, addr, node.endpoint(), benchtest::job(), 0, window_s,
                                              [&](const msg::bench_event::BenchEvent& e) { f.seqs.push_back(e.seq); });
  return f;
}

TEST(BenchSession, AFollowReattachesFromTheNextSeqAndSeesEachEventOnce) {
  Paired p;
  Script first;
  first.frames = {benchtest::event(1), benchtest::event(2), benchtest::event(3)};
  first.hold = false;  // the link breaks after seq 3
  Script second;
  // Seq 3 is sent again although the client asked for 4 onwards. The follow has to drop it, or the
  // callback would see 3 twice.
  second.frames = {benchtest::event(3), benchtest::event(4), benchtest::done(5, benchtest::passing())};
  benchtest::ScriptedNode node(p.node, {first, second});
  Followed f = follow(p, node, 86400);
  ASSERT_TRUE(f.result.ok()) << f.result.error().obj.message;
  EXPECT_EQ(*f.result, benchtest::passing());
  EXPECT_EQ(f.seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // Each attach asks for the last seq seen plus one: 0 + 1 at first, then 3 + 1 after the break.
  EXPECT_EQ(node.requests(), (std::vector<BenchReq>{BenchReq{BenchReq::Attach{benchtest::job(), 1}},
                                                    BenchReq{BenchReq::Attach{benchtest::job(), 4}}}));
  const std::string& notice = p.client.host.err_text;
  // The reason between the brackets depends on how the break was noticed, so only the text around
  // it is checked.
  EXPECT_EQ(notice.rfind("link lost (", 0), 0u) << notice;
  EXPECT_NE(notice.find("); re-attaching in 2s\n"), std::string::npos) << notice;
}

// A job in state Done whose outcome may still be absent. The tests vary only that outcome.
msg::bench::JobSummary summary(std::optional<msg::bench_event::Outcome> outcome) {
  return msg::bench::JobSummary{benchtest::job(),
                                msg::bench::JobKey::parse("k").value(),
                                msg::bench::Sha::parse(std::string(40, 'a')).value(),
                                msg::bench::GateId::parse("g1").value(),
                                JobState::Done,
                                1,
                                2,
                                1,
                                std::move(outcome)};
}

TEST(BenchSession, AStreamEndedByADoneHeartbeatTakesTheOutcomeFromTheStatus) {
  Script ended;
  // The heartbeat says the job is done with 1 as its highest seq, and seq 1 has arrived. No done
  // event came, so the follow must ask for the outcome with a status request, which the second
  // script answers.
  ended.frames = {benchtest::event(1), benchtest::heartbeat(JobState::Done, 1)};
  {
    Paired p;
    benchtest::ScriptedNode node(p.node, {ended, answering(BenchRep{BenchRep::Status{{summary(benchtest::passing())}}})});
    Followed f = follow(p, node, 86400);
    ASSERT_TRUE(f.result.ok()) << f.result.error().obj.message;
    EXPECT_EQ(*f.result, benchtest::passing());
    EXPECT_EQ(node.requests().back(), BenchReq{BenchReq::Status{benchtest::job()}});
  }
  {
    Paired p;
    // The status reply lists the job but has no outcome. The error is a lost stream, yet the long
    // window does not lead to another attach: the two requests are the attach and the status.
    benchtest::ScriptedNode node(p.node, {ended, answering(BenchRep{BenchRep::Status{{summary(std::nullopt)}}})});
    Followed f = follow(p, node, 86400);
    ASSERT_FALSE(f.result.ok());
    EXPECT_EQ(f.result.error().obj.message, "box ended the stream for jb-1 (last seq 1) but reports no outcome");
    EXPECT_EQ(f.result.error().obj.code, "stream_lost");
    EXPECT_EQ(f.result.error().exit, BenchExit::StreamLost);
    EXPECT_EQ(node.requests().size(), 2u);  // not retried
  }
}

TEST(BenchSession, AFollowStopsAtARefusalOrWhenNoReattachIsAllowed) {
  {
    Paired p;
    benchtest::ScriptedNode node(
        p.node, {answering(BenchRep{BenchRep::Refused{kBy, {BenchRefusal::RateLimited{5}}}})});
    // The window would allow a day of re-attaching, so it is the refusal itself that ends the
    // follow.
    Followed f = follow(p, node, 86400);
    ASSERT_FALSE(f.result.ok());
    EXPECT_EQ(f.result.error().obj.code, "refused:rate_limited");
    EXPECT_EQ(f.result.error().obj.node, "box");
    EXPECT_EQ(node.requests().size(), 1u);  // a retryable refusal is still not retried
  }
  {
    Paired p;
    Script brief;
    brief.frames = {benchtest::event(1)};
    brief.hold = false;
    benchtest::ScriptedNode node(p.node, {brief});
    // With a window of 0 the first lost link is final. The event that came before it has still
    // been delivered.
    Followed f = follow(p, node, 0);
    ASSERT_FALSE(f.result.ok());
    EXPECT_EQ(f.result.error().obj.code, "stream_lost");
    const std::string& m = f.result.error().obj.message;
    EXPECT_NE(m.find(" (gave up after 0s of re-attaching)"), std::string::npos) << m;
    EXPECT_EQ(f.seqs, std::vector<std::uint64_t>{1});
    EXPECT_EQ(node.requests().size(), 1u);
  }
}

}  // namespace

namespace {

TEST(BenchSession, OpensWithThisMachinesKeyAndPinsOrFailsAsALocalError) {
  testsupport::FakeHost host;
  testsupport::TempDir dir;
  {
    // The "state" directory does not exist yet. Opening the session creates it along with a new
    // key, but only works out the path of the pins.
    commands::Context c{host, config::ConfigDir(dir.path() / "state")};
    auto opened = commands::bench::session::BenchSession::open(c);
    ASSERT_TRUE(opened.ok()) << opened.error().obj.message;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "state" / "agent.key"));
    EXPECT_EQ(opened->pins.path, dir.path() / "state" / "peers.json");
    EXPECT_FALSE(std::filesystem::exists(opened->pins.path));  // nothing is read or written yet
    EXPECT_FALSE(opened->intro.can_launch);
    EXPECT_EQ(opened->intro.accelerator, "");
    EXPECT_EQ(opened->intro.version_max, 3u);
  }
  {
    // The configuration directory itself carries an error here. Opening the session reports that
    // error's message unchanged, with the exit for wrong usage.
    commands::Context c{host, config::ConfigDir(base::fail(base::Error("no home directory")))};
    auto opened = commands::bench::session::BenchSession::open(c);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().obj.code, "io");
    EXPECT_EQ(opened.error().exit, BenchExit::Usage);
    EXPECT_EQ(opened.error().obj.message, "no home directory");
  }
  {
    // A key file that is not a key is reported, not replaced.
    std::filesystem::create_directories(dir.path() / "bad");
    // The temporary stream closes at the end of this statement, so the five bytes are in the file
    // before the session is opened.
    std::ofstream(dir.path() / "bad" / "agent.key") << "short";
    std::filesystem::permissions(dir.path() / "bad" / "agent.key", std::filesystem::perms::owner_read |
                                                                        std::filesystem::perms::owner_write);
    commands::Context c{host, config::ConfigDir(dir.path() / "bad")};
    auto opened = commands::bench::session::BenchSession::open(c);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().obj.code, "io");
    // Only the prefix is fixed; what follows is the loader's own reason.
    EXPECT_EQ(opened.error().obj.message.rfind("loading this machine's key: ", 0), 0u) << opened.error().obj.message;
  }
}

}  // namespace
