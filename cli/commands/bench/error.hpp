#pragma once
// The error of the `bench` commands: a JSON error object for the user or a script, and
// the exit status the process ends with. Carried inside the general error so that one
// reporting path serves every command; the entry finds it there by its type.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/result.hpp"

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

struct BenchError {
  ErrorObj obj;
  BenchExit exit = BenchExit::Usage;
  bool json = false;      // --json is in force: the error is printed as a JSON line
  bool reported = false;  // already shown to the user: nothing more is printed

  // An error with no node, node id or fix, not retryable, neither JSON nor reported.
  static BenchError create(BenchExit exit, std::string code, std::string message);
};

std::string to_string(const BenchError& e);
// The general error carrying `e`, its message the display text of `e`.
base::Error to_error(BenchError e);

}  // namespace commands::bench
