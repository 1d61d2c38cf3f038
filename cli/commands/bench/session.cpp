/*
 * Opens a session for one command, runs exchanges with a node on it and follows a job until its
 * outcome. Each network task goes through run_caught, which turns a thrown standard exception into
 * an error result, so callers have one failure path. follow reads events from an attached stream
 * and hands lost links to Reconnect, which either waits and lets it attach again or returns the
 * final error. Only the next sequence number and the Reconnect state carry over between
 * attachments.
 */
#include "cli/commands/bench/session.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "base/may_block.hpp"
#include "core/config.hpp"

namespace commands::bench::session {

namespace {

BenchError io_error(std::string message) { return BenchError::create(BenchExit::Usage, "io", std::move(message)); }

// The retryable mark matters: Reconnect::after_failure ends the follow at once for an error
// without it.
BenchError stream_lost(std::string message, std::string_view node) {
  return BenchError::create(BenchExit::StreamLost, "stream_lost", std::move(message)).retryable().with_node(node);
}

// A task that threw is a failure like any other of the link; nothing escapes the command.
template <class T>
base::Result<T> run_caught(BenchSession& s, runtime::Task<base::Result<T>> task) {
  try {
    return s.run(std::move(task));
  } catch (const std::exception& e) {
    return base::fail(base::Error(e.what()));
  }
}

}  // namespace

base::Result<BenchSession, BenchError> BenchSession::open(const commands::Context& c) {
  if (!c.config_dir) return base::fail(io_error(c.config_dir.error().alternate()));
  const std::filesystem::path& dir = *c.config_dir;
  // The directory is made usable before the key is loaded, because load_or_create may have to
  // write a new key there.
  if (auto usable = config::ensure_config_dir(dir); !usable) return base::fail(io_error(usable.error().alternate()));
  auto id = identity::Identity::load_or_create(dir);
  if (!id) return base::fail(io_error(fmt::format("loading this machine's key: {}", id.error().alternate())));

  BenchSession s;
  s.pins = identity::PinStore::in(dir);
  s.identity = std::make_shared<const identity::Identity>(std::move(id).value());
  try {
    base::may_block::serving_nobody();
    s.runtime = std::make_unique<runtime::Runtime>(1);
  } catch (const std::exception& e) {
    return base::fail(io_error(fmt::format("starting a runtime: {}", e.what())));
  }
  s.intro = ::peer::link::SelfIntro::make(c.host.env(), false, "");
  // The session keeps a plain pointer and owns nothing of the host, so the host must outlive it.
  s.host = &c.host;
  s.clock = runtime::std_clock();
  return s;
}

base::Result<Answer, BenchError> BenchSession::request(std::string_view node, const std::vector<Endpoint>& addrs,
                                                       const msg::bench::BenchReq& req) {
  // Besides naming the error, this check guarantees that the loop runs at least once, which the
  // dereference of last after the loop relies on.
  if (addrs.empty()) {
    return base::fail(
        BenchError::create(BenchExit::Unreachable, "unreachable", "no addresses to dial").retryable().with_node(node));
  }
  std::optional<BenchError> last;
  for (const Endpoint& addr : addrs) {
    auto asking = ::peer::bench::request(pins, addr, *identity, intro, req, clock, limits);
    auto got = run_caught(*this, std::move(asking));
    if (got) {
      // A refusal arrives as a successful exchange, so it has to be picked out of the reply here.
      // It ends the request without trying further addresses, because the node has answered.
      if (const auto* refused = std::get_if<msg::bench::BenchRep::Refused>(&got->rep.v)) {
        return base::fail(BenchError::from_refusal(refused->refusal, refused->by).with_node(node));
      }
      return Answer{addr, got->node, std::move(got->rep)};
    }
    BenchError e = BenchError::from_dial(node, got.error());
    // A node that answered and would not talk gives the same answer at every address.
    if (e.obj.code != "unreachable") return base::fail(std::move(e));
    last = std::move(e);
  }
  // Reached only when each address was unreachable; the caller sees the error of the last one
  // tried, not of the first.
  return base::fail(std::move(*last));
}

// Makes one attempt at one address. Trying again is left to follow, which knows the sequence
// number to resume from.
base::Result<::peer::bench::AttachStream, BenchError> BenchSession::attach(std::string_view node, const Endpoint& addr,
                                                                           const msg::bench::JobId& job,
                                                                           std::uint64_t from_seq) {
  auto attaching = ::peer::bench::attach(pins, addr, *identity, intro, job, from_seq, clock, limits);
  auto got = run_caught(*this, std::move(attaching));
  if (!got) return base::fail(BenchError::from_dial(node, got.error()));
  return std::move(got).value();
}

std::chrono::seconds reattach_delay(std::uint32_t attempts) {
  // Capping the shift keeps it defined however many attempts there were, since shifting a 32-bit
  // value by 32 or more is undefined. 2 << 3 gives 16, and 2 << 4 gives 32, which the second limit
  // cuts to 30.
  const std::uint32_t shift = std::min<std::uint32_t>(attempts, 4);
  return std::chrono::seconds(std::min<std::uint32_t>(2u << shift, 30));
}

base::Result<void, BenchError> Reconnect::after_failure(BenchError failure, std::uint64_t window_s,
                                                        io::context::HostContext& host) {
  if (!failure.obj.retryable) return base::fail(std::move(failure));
  const auto now = host.now();
  // The window is measured from the first failure of a streak, not from the latest one, so later
  // failures leave the start alone.
  if (!streak_start) {
    streak_start = now;
    attempts = 0;
  }
  // The limit is applied before the cast to a signed type. INT32_MAX seconds is about 68 years and
  // still fits 64 bits when the comparison converts it to nanoseconds.
  const auto window = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(window_s, INT32_MAX)));
  // The test comes before the wait, so the last wait can run past the window. With a window of 10
  // s and attachments that fail at once, failures at 0, 2 and 6 s wait 2, 4 and 8 s, and the one
  // at 14 s gives up. A window of 0 gives up at the first failure.
  if (window_s == 0 || now - *streak_start >= window) {
    return base::fail(BenchError::create(BenchExit::StreamLost, "stream_lost",
                                         fmt::format("{} (gave up after {}s of re-attaching)", failure.obj.message,
                                                     window_s))
                          .retryable()
                          .with_node(failure.obj.node.value_or("?")));
  }
  const std::chrono::seconds delay = reattach_delay(attempts);
  host.err(fmt::format("link lost ({}); re-attaching in {}s\n", failure.obj.message, delay.count()));
  ++attempts;
  host.sleep(delay);
  return {};
}

namespace {

// The stream ended on a heartbeat that reported the job done: its outcome is in the
// node's status.
base::Result<msg::bench_event::Outcome, BenchError> outcome_from_status(BenchSession& session,
                                                                       const address::NodeAddr& node,
                                                                       const Endpoint& addr,
                                                                       const msg::bench::JobId& job,
                                                                       std::uint64_t last_seq) {
  const msg::bench::BenchReq req{msg::bench::BenchReq::Status{job}};
  auto answer = session.request(node.text, {addr}, req);
  // An error here ends the follow as it is; this request does not go through the re-attach window.
  if (!answer) return base::fail(std::move(answer).error());
  const auto* status = std::get_if<msg::bench::BenchRep::Status>(&answer->rep.v);
  if (!status) return base::fail(BenchError::from_reply(node.text, answer->rep));
  for (const auto& summary : status->jobs) {
    // Both conditions are needed: the reply may list other jobs, and a job without an outcome must
    // not count as finished. If no entry fits, the follow ends with a retryable error.
    if (summary.job == job && summary.outcome) return *summary.outcome;
  }
  return base::fail(stream_lost(fmt::format("{} ended the stream for {} (last seq {}) but reports no outcome",
                                            node.text, job.str(), last_seq),
                                node.text));
}

}  // namespace

base::Result<msg::bench_event::Outcome, BenchError> follow(BenchSession& session, const address::NodeAddr& node,
                                                          const Endpoint& addr, const msg::bench::JobId& job,
                                                          std::uint64_t first_seq, std::uint64_t window_s,
                                                          const EventSink& on_event) {
  using msg::bench_event::EventKind;
  // A start of 0 is treated as 1, which also keeps next - 1 below from wrapping around.
  std::uint64_t next = first_seq == 0 ? 1 : first_seq;
  Reconnect reconnect;
  for (;;) {
    std::optional<BenchError> failure;
    auto stream = session.attach(node.text, addr, job, next);
    if (!stream) {
      failure = std::move(stream).error();
    } else {
      for (;;) {
        auto reading = stream->next_event();
        auto got = run_caught(session, std::move(reading));
        if (!got) {
          const base::Error& e = got.error();
          // The refusal is looked for inside the error because it surfaces at the first read, not
          // when attaching. The node has decided, so this returns without re-attaching; other read
          // errors become a retryable lost stream.
          if (const auto* refused = e.find<::peer::bench::AttachRefused>()) {
            return base::fail(BenchError::from_refusal(refused->refusal, refused->by).with_node(node.text));
          }
          failure = stream_lost(e.alternate(), node.text);
          break;
        }
        // An empty result is an orderly end of the stream, not a failure. next - 1 is the last
        // sequence number received, or the one before the starting point if no event came.
        if (!*got) return outcome_from_status(session, node, addr, job, next - 1);
        const msg::bench_event::BenchEvent& event = **got;
        // Moves on as soon as an event is in hand, so that a link lost after event 41 re-attaches
        // from 42 and the sink does not see 41 twice.
        next = event.seq + 1;
        if (on_event) on_event(event);
        reconnect.clear();  // progress: a later failure starts a fresh window
        // Checked after the sink has run, so the final event is delivered too before its outcome
        // is returned.
        if (const auto* done = std::get_if<EventKind::Done>(&event.kind.v)) return done->outcome;
      }
    }
    // failure is set on both ways to this line, a failed attach or a broken read, so the
    // dereference holds. Success means the wait is over and the outer loop attaches again from
    // next.
    auto again = reconnect.after_failure(std::move(*failure), window_s, *session.host);
    if (!again) return base::fail(std::move(again).error());
  }
}

}  // namespace commands::bench::session
