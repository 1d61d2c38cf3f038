#include "agent/daemon/credentials.hpp"

#include "agent/identity/identity.hpp"
#include "agent/identity/token.hpp"

namespace agent::daemon {

base::Result<fleet::NodeId> StdCredentials::identity(const std::filesystem::path& dir) {
  auto id = BASE_TRY(::identity::Identity::load_or_create(dir));
  return id.node_id();
}

base::Result<std::string> StdCredentials::token(const std::filesystem::path& dir) {
  return ::token::load_or_create(dir);
}

}  // namespace agent::daemon
