#pragma once
// The process environment as one value, read once at start-up before any thread exists:
// every later question about a variable is answered from this copy, so no reader races a
// writer of the real environment and tests hand in the variables they mean.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace io::env {

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}

  // Every variable of this process, bytes as they are. Call only before any thread starts.
  static Environment capture();

  // The value as bytes, whatever they hold; nothing when the variable is not set.
  std::optional<std::string> raw(std::string_view name) const;
  // The value as text: an error when it is absent or not valid UTF-8 (such a value counts
  // as unset wherever text is expected).
  base::Result<std::string> text(std::string_view name) const;

  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(std::string_view name);
  const std::map<std::string, std::string, std::less<>>& vars() const { return vars_; }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace io::env
