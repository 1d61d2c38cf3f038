/*
 * Passes both start-up lookups straight to the identity and token loaders, keeping nothing, so
 * each call goes to them again.
 */
#include "agent/daemon/credentials.hpp"

#include "agent/identity/identity.hpp"
#include "agent/identity/token.hpp"

namespace agent::daemon {

base::Result<::identity::Identity> StdCredentials::identity(const std::filesystem::path& dir) {
  return ::identity::Identity::load_or_create(dir);
}

base::Result<std::string> StdCredentials::token(const std::filesystem::path& dir) {
  return ::token::load_or_create(dir);
}

}  // namespace agent::daemon
