/*
 * Collects the home directory, user ids, model-cache path and environment of the running process
 * into one value.
 */
#include "cli/commands/snapshot.hpp"

#include <filesystem>
#include <string_view>

#include "base/text.hpp"
#include "core/platform.hpp"

extern char** environ;

namespace commands {

base::Result<host::HostSnapshot> host_snapshot() {
  host::HostSnapshot s;
  s.home = BASE_TRY(platform::home_string());
  if (auto user = platform::posix_user()) s.user = std::make_pair(user->uid, user->gid);
  if (auto hf = platform::env_var("HF_HOME"))
    s.hf_home = *hf;  // unchanged, even when empty
  else
    s.hf_home = (std::filesystem::path(s.home) / ".cache" / "huggingface").string();
  // `environ` itself can be null, for instance after `clearenv`, hence the first test.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Only the first "=" splits, so "A=b=c" gives the name "A" and the value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (!base::text::is_valid_utf8(name) || !base::text::is_valid_utf8(value)) continue;
    s.vars.emplace(std::string(name), std::string(value));
  }
  return s;
}

}  // namespace commands
