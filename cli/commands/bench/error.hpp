#pragma once
// The error of the `bench` commands: a JSON error object for the user or a script, and
// the exit status the process ends with. Carried inside the general error so that one
// reporting path serves every command; the entry finds it there by its type.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/result.hpp"
#include "protocol/fleet.hpp"
#include "protocol/msg/bench.hpp"
#include "protocol/msg/bench_event.hpp"
#include "protocol/msg/bench_msg.hpp"

namespace commands::bench {

enum class BenchExit : std::uint8_t {
  Usage = 1,
  Unreachable = 2,
  NotPaired = 3,
  Refused = 4,
  JobFailed = 5,
  Cancelled = 6,
  StreamLost = 7,
  Unsupported = 8,
};

struct ErrorObj {
  std::string code;
  std::string message;
  std::optional<std::string> node;
  std::optional<std::string> node_id;
  std::optional<std::string> fix;
  bool retryable = false;
  bool operator==(const ErrorObj&) const = default;

  // One compact JSON object: code and message, then node, node_id and fix only when
  // present, then retryable. Fails when a text is not UTF-8 (JSON has no form for it).
  base::Result<std::string> serialize() const;
};

// "{node}: {message}" (the node part only when present), then "\n  fix: {fix}" when present.
std::string to_string(const ErrorObj& obj);

// The fix of both kinds of failed pairing check.
inline constexpr const char* kPairFix =
    "pair the two machines: `corvanectl peer list` on both shows who trusts whom; the node must also "
    "`peer grant-bench <this machine>`";
inline constexpr const char* kUpgradeFix = "upgrade corvanectl on the node";

struct BenchError {
  ErrorObj obj;
  BenchExit exit = BenchExit::Usage;
  bool json = false;      // --json is in force: the error is printed as a JSON line
  bool reported = false;  // already shown to the user: nothing more is printed

  // An error with no node, node id or fix, not retryable, neither JSON nor reported.
  static BenchError create(BenchExit exit, std::string code, std::string message);
  // The same error naming the node as the user typed it / by its identity.
  BenchError with_node(std::string_view node) &&;
  BenchError with_node_id(const fleet::NodeId& id) &&;
  BenchError retryable(bool yes = true) &&;
  BenchError with_fix(std::string fix) &&;

  // "not_granted" (exit 3) or "refused:<code>" (exit 4), with the refusal's sentence, the
  // refusing node's id and the refusal's own retry rule and fix. The caller adds the node.
  static BenchError from_refusal(const msg::bench::BenchRefusal& refusal, const fleet::NodeId& by);
  // A failed dial or exchange, told apart by the typed failures in its chain: not paired
  // (3), unreachable (2, retryable) or too old a peer (8). `node` is set.
  static BenchError from_dial(std::string_view node, const base::Error& e);
  // A reply the caller did not expect: a refusal's error, else "unexpected reply {}"
  // (unreachable, retryable). `node` is set.
  static BenchError from_reply(std::string_view node, const msg::bench::BenchRep& rep);
  // A finished job that did not pass: "job_cancelled" (6) or "job_failed" (5), with the
  // outcome's sentence.
  static BenchError from_outcome(const msg::bench_event::Outcome& outcome, const fleet::NodeId& node);
};

std::string to_string(const BenchError& e);

// One-line debug forms: the exit kind by its name (`JobFailed`), the error object and the
// error field by field in declaration order (`BenchError { exit: Usage, obj: ErrorObj {
// code: "io", message: "m", node: None, … }, json: false, reported: false }`).
std::string debug(BenchExit exit);
std::string debug(const ErrorObj& obj);
std::string debug(const BenchError& e);
// The general error carrying `e`, its message the display text of `e`.
base::Error to_error(BenchError e);

// Success when the job passed (`msg::bench_event::passed`, the one pass rule), else its
// `from_outcome` error.
base::Result<void, BenchError> judge_outcome(const fleet::NodeId& node, const msg::bench_event::Outcome& outcome);

}  // namespace commands::bench
