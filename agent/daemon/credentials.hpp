#pragma once
// The node's identity and the browser token, as start-up needs them; tests put a double
// in their place.

#include <filesystem>
#include <string>

#include "agent/identity/identity.hpp"
#include "base/result.hpp"

namespace agent::daemon {

class Credentials {
 public:
  virtual ~Credentials() = default;
  // This node's identity, from `agent.key` in `dir` (created when missing).
  virtual base::Result<::identity::Identity> identity(const std::filesystem::path& dir) = 0;
  // The browser token from `browser.token` in `dir` (created when missing).
  virtual base::Result<std::string> token(const std::filesystem::path& dir) = 0;
};

class StdCredentials final : public Credentials {
 public:
  base::Result<::identity::Identity> identity(const std::filesystem::path& dir) override;
  base::Result<std::string> token(const std::filesystem::path& dir) override;
};

}  // namespace agent::daemon
