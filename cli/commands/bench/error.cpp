/*
 * Turns refusals, failed dials, unexpected replies and job outcomes into one error value, and
 * renders it as JSON, plain text or a debug line. The builders start at create, and setters or
 * plain assignments add the rest. from_reply hands a refusal on to from_refusal, which takes the
 * retry flag and fix from rule_of; judge_outcome calls from_outcome only when the job did not
 * pass. Last, to_error packs the value into the general error as a payload.
 */
#include "cli/commands/bench/error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/bench/link.hpp"
#include "agent/fleet/reach.hpp"
#include "base/overload.hpp"
#include "base/text.hpp"
#include "core/logs.hpp"
#include "protocol/json/debug.hpp"
#include "protocol/json/writer.hpp"

namespace commands::bench {

base::Result<std::string> ErrorObj::serialize() const {
  // An absent text passes. All five checks run before the writer starts, so a bad text yields an
  // error naming its field and never a half-written object.
  auto check = [](const char* field, const std::optional<std::string>& text) -> base::Status {
    if (text && !base::text::is_valid_utf8(*text))
      return base::fail(base::Error::format("the {} text is not valid UTF-8", field));
    return {};
  };
  BASE_TRY(check("code", code));
  BASE_TRY(check("message", message));
  BASE_TRY(check("node", node));
  BASE_TRY(check("node_id", node_id));
  BASE_TRY(check("fix", fix));
  json::Writer w;
  w.begin_object();
  w.key("code");
  w.string(code);
  w.key("message");
  w.string(message);
  // An absent part leaves its key out instead of writing null, so a reader must test for the key.
  if (node) {
    w.key("node");
    w.string(*node);
  }
  if (node_id) {
    w.key("node_id");
    w.string(*node_id);
  }
  if (fix) {
    w.key("fix");
    w.string(*fix);
  }
  w.key("retryable");
  w.boolean(retryable);
  w.end_object();
  return w.take();
}

// Code, node_id and retryable are left out of this form. Node `n1`, message `busy` and fix `wait`
// give `n1: busy`, then an indented `fix: wait` on the next line.
std::string to_string(const ErrorObj& obj) {
  std::string out = obj.node ? fmt::format("{}: {}", *obj.node, obj.message) : obj.message;
  if (obj.fix) out += fmt::format("\n  fix: {}", *obj.fix);
  return out;
}

BenchError BenchError::create(BenchExit exit, std::string code, std::string message) {
  BenchError e;
  e.obj.code = std::move(code);
  e.obj.message = std::move(message);
  e.exit = exit;
  return e;
}

// This and the other setters are &&-qualified, so they take a temporary or an explicit std::move.
// They return by value, so a chain never ends in a reference to a dead temporary.
BenchError BenchError::with_node(std::string_view node) && {
  obj.node = std::string(node);
  return std::move(*this);
}

BenchError BenchError::with_node_id(const fleet::NodeId& id) && {
  obj.node_id = id.to_string();
  return std::move(*this);
}

BenchError BenchError::retryable(bool yes) && {
  obj.retryable = yes;
  return std::move(*this);
}

BenchError BenchError::with_fix(std::string fix) && {
  obj.fix = std::move(fix);
  return std::move(*this);
}

namespace {

using msg::bench::BenchRefusal;

// There is no catch-all case, so a new kind of refusal does not compile until it has a code here.
// from_refusal puts `refused:` before the result, as in `refused:busy`, but names not_granted
// itself without calling this.
std::string_view refusal_code(const BenchRefusal& r) {
  return std::visit(base::Overload{
                        [](const BenchRefusal::NotGranted&) { return std::string_view("not_granted"); },
                        [](const BenchRefusal::NotConfigured&) { return std::string_view("not_configured"); },
                        [](const BenchRefusal::Busy&) { return std::string_view("busy"); },
                        [](const BenchRefusal::MemoryPressure&) { return std::string_view("memory_pressure"); },
                        [](const BenchRefusal::DiskLow&) { return std::string_view("disk_low"); },
                        [](const BenchRefusal::QueueFull&) { return std::string_view("queue_full"); },
                        [](const BenchRefusal::KeyConflict&) { return std::string_view("key_conflict"); },
                        [](const BenchRefusal::ShaNotAllowed&) { return std::string_view("sha_not_allowed"); },
                        [](const BenchRefusal::UnknownGate&) { return std::string_view("unknown_gate"); },
                        [](const BenchRefusal::BadParams&) { return std::string_view("bad_params"); },
                        [](const BenchRefusal::UnknownJob&) { return std::string_view("unknown_job"); },
                        [](const BenchRefusal::NoSuchArtifact&) { return std::string_view("no_such_artifact"); },
                        [](const BenchRefusal::RateLimited&) { return std::string_view("rate_limited"); },
                        [](const BenchRefusal::Unsupported&) { return std::string_view("unsupported"); },
                    },
                    r.value);
}

std::string retry_after(std::uint32_t s) { return fmt::format("retry after {} s", s); }

struct Rule {
  bool retryable = false;
  std::optional<std::string> fix;
};

// Busy, QueueFull and RateLimited are retryable and name the wait the node gave, so 30 becomes
// `retry after 30 s`; MemoryPressure is retryable with no time to name. The other kinds are not
// retryable and carry a fix where there is one to give.
Rule rule_of(const BenchRefusal& r) {
  return std::visit(
      base::Overload{
          [](const BenchRefusal::NotGranted& v) { return Rule{false, fmt::format("on the node, run: {}", v.command)}; },
          [](const BenchRefusal::NotConfigured& v) { return Rule{false, v.fix}; },
          [](const BenchRefusal::Busy& v) { return Rule{true, retry_after(v.retry_after_s)}; },
          [](const BenchRefusal::MemoryPressure&) { return Rule{true, std::nullopt}; },
          [](const BenchRefusal::DiskLow&) { return Rule{false, std::nullopt}; },
          [](const BenchRefusal::QueueFull& v) { return Rule{true, retry_after(v.retry_after_s)}; },
          [](const BenchRefusal::KeyConflict&) { return Rule{false, std::string("pass a fresh --job-key")}; },
          [](const BenchRefusal::ShaNotAllowed&) {
            return Rule{false, std::string("push the commit to the node's trusted remote first")};
          },
          [](const BenchRefusal::UnknownGate& v) {
            return Rule{false, fmt::format("one of: {}", fmt::join(v.known, ", "))};
          },
          [](const BenchRefusal::BadParams&) { return Rule{false, std::nullopt}; },
          [](const BenchRefusal::UnknownJob&) { return Rule{false, std::nullopt}; },
          [](const BenchRefusal::NoSuchArtifact&) { return Rule{false, std::nullopt}; },
          [](const BenchRefusal::RateLimited& v) { return Rule{true, retry_after(v.retry_after_s)}; },
          [](const BenchRefusal::Unsupported&) { return Rule{false, std::string(kUpgradeFix)}; },
      },
      r.value);
}

}  // namespace

BenchError BenchError::from_refusal(const BenchRefusal& refusal, const fleet::NodeId& by) {
  const bool not_granted = std::holds_alternative<BenchRefusal::NotGranted>(refusal.value);
  // The refusal's texts are the node's: shown like every other remote text.
  std::string message = logs::sanitize(msg::bench::to_string(refusal));
  // A missing grant has its own exit status, apart from the other refusals. Only the chosen branch
  // of the conditional runs, so message is moved once.
  BenchError e = not_granted ? create(BenchExit::NotPaired, "not_granted", std::move(message))
                             : create(BenchExit::Refused, fmt::format("refused:{}", refusal_code(refusal)),
                                      std::move(message));
  Rule rule = rule_of(refusal);
  e.obj.node_id = by.to_string();
  e.obj.retryable = rule.retryable;
  // The fix can hold the node's own words too, such as the command to run or the gate names, so it
  // is sanitized like the message.
  if (rule.fix) e.obj.fix = logs::sanitize(*rule.fix);
  return e;
}

BenchError BenchError::from_dial(std::string_view node, const base::Error& e) {
  using ::peer::bench::DialError;
  // The failure is recognised by its typed payload, not by its wording: first a dial failure, then
  // too old a peer, then the general case at the end. A kind outside the switch falls through to
  // the later checks.
  if (const auto* dial = e.find<DialError>()) {
    const std::string text = ::peer::bench::to_string(*dial);
    switch (dial->kind) {
      case DialError::Kind::Handshake:
      case DialError::Kind::NoCertificate:
      case DialError::Kind::Identity: {
        // A node that answered and refused this machine's certificate is told as every path
        // tells it; a refusal by this machine's own pin check says itself.
        const auto* distrusted = dial->source ? dial->source->find<::peer::reach::Distrusted>() : nullptr;
        // Three wordings share the code and fix below: lost trust, naming the node as typed when
        // the payload has no name; the plain dial text when not_paired() holds; otherwise the text
        // with a hint, since a broken handshake does not prove that pairing is missing.
        std::string message =
            distrusted ? ::peer::reach::lost_trust(distrusted->name.empty() ? node : logs::sanitize(distrusted->name))
            : dial->not_paired()
                ? text
                : fmt::format("{} \u2014 the node may not have this machine pinned, or the link broke mid-handshake",
                              text);
        return create(BenchExit::NotPaired, "not_paired", std::move(message)).with_fix(kPairFix).with_node(node);
      }
      case DialError::Kind::Timeout:
      case DialError::Kind::Connect:
      case DialError::Kind::HandshakeTimeout: {
        // Whether its agent is down or the machine is away: what a person checks first.
        std::string_view hint = dial->kind == DialError::Kind::Timeout ? ::peer::reach::kMayBeOffTheNetwork
                                : dial->source                           ? ::peer::reach::unreached_hint(*dial->source)
                                                                         : std::string_view();
        std::string message = hint.empty() ? text : fmt::format("{} \u2014 {}", text, hint);
        return create(BenchExit::Unreachable, "unreachable", std::move(message)).retryable().with_node(node);
      }
    }
  }
  if (const auto* old = e.find<::peer::bench::UnsupportedPeer>()) {
    // The name is the one the node gave itself.
    return create(BenchExit::Unsupported, "unsupported_version", logs::sanitize(::peer::bench::to_string(*old)))
        .with_node_id(old->peer)
        .with_fix(kUpgradeFix)
        .with_node(node);
  }
  // Neither typed failure was found, so the cause is unknown; it counts as unreachable and
  // retryable.
  return create(BenchExit::Unreachable, "unreachable", e.alternate()).retryable().with_node(node);
}

BenchError BenchError::from_reply(std::string_view node, const msg::bench::BenchRep& rep) {
  if (const auto* refused = std::get_if<msg::bench::BenchRep::Refused>(&rep.v)) {
    return from_refusal(refused->refusal, refused->by).with_node(node);
  }
  std::string shown;
  rep.fmt(shown);
  return create(BenchExit::Unreachable, "unreachable", fmt::format("unexpected reply {}", shown))
      .retryable()
      .with_node(node);
}

// Whatever is not Cancelled becomes job_failed, a passed outcome included, so callers must test
// passed first, as judge_outcome does.
BenchError BenchError::from_outcome(const msg::bench_event::Outcome& outcome, const fleet::NodeId& node) {
  const bool cancelled = std::holds_alternative<msg::bench_event::Outcome::Cancelled>(outcome.v);
  // Reasons and verdicts are the node's texts.
  std::string message = logs::sanitize(msg::bench_event::to_string(outcome));
  BenchError e = cancelled ? create(BenchExit::Cancelled, "job_cancelled", std::move(message))
                           : create(BenchExit::JobFailed, "job_failed", std::move(message));
  // e is a named value and with_node_id takes only an rvalue, hence the move.
  return std::move(e).with_node_id(node);
}

base::Result<void, BenchError> judge_outcome(const fleet::NodeId& node, const msg::bench_event::Outcome& outcome) {
  if (msg::bench_event::passed(outcome)) return {};
  return base::fail(BenchError::from_outcome(outcome, node));
}

std::string to_string(const BenchError& e) { return to_string(e.obj); }

std::string debug(BenchExit exit) {
  switch (exit) {
    case BenchExit::Usage: return "Usage";
    case BenchExit::Unreachable: return "Unreachable";
    case BenchExit::NotPaired: return "NotPaired";
    case BenchExit::Refused: return "Refused";
    case BenchExit::JobFailed: return "JobFailed";
    case BenchExit::Cancelled: return "Cancelled";
    case BenchExit::StreamLost: return "StreamLost";
    case BenchExit::Unsupported: return "Unsupported";
  }
  // Reached only for a value outside the enum, such as 9, shown as `BenchExit(9)`.
  return fmt::format("BenchExit({})", static_cast<int>(exit));
}

std::string debug(const ErrorObj& obj) {
  return fmt::format("ErrorObj {{ code: {}, message: {}, node: {}, node_id: {}, fix: {}, retryable: {} }}",
                     json::debug_string(obj.code), json::debug_string(obj.message), json::debug_string(obj.node),
                     json::debug_string(obj.node_id), json::debug_string(obj.fix), obj.retryable);
}

std::string debug(const BenchError& e) {
  return fmt::format("BenchError {{ exit: {}, obj: {}, json: {}, reported: {} }}", debug(e.exit), debug(e.obj), e.json,
                     e.reported);
}

base::Error to_error(BenchError e) {
  // The text must be made before e is moved into the payload; the other way round it would be read
  // from a moved-from value.
  std::string text = to_string(e);
  return base::Error(std::move(text)).with_payload(std::move(e));
}

}  // namespace commands::bench
