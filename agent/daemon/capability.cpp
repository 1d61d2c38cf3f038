/*
 * Decides whether this node can launch models by running one Docker command on the blocking pool.
 * An empty optional means it can; otherwise the text says why not.
 */
#include "agent/daemon/capability.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace agent::daemon {

std::vector<std::string> docker_probe_argv() { return {"docker", "info", "--format", "{{.ServerVersion}}"}; }

std::optional<std::string> reason_from_probe(const base::Result<io::process::ProcessOutput>& probe) {
  if (!probe) return fmt::format("docker is not available: {}", probe.error().message());
  // The command ran but reported failure, so its error output, without the trailing newline,
  // becomes the reason.
  if (probe->code != 0) return fmt::format("the docker daemon did not answer: {}", base::text::trim(probe->stderr));
  return std::nullopt;
}

runtime::Task<std::optional<std::string>> launch_capability(bool client, io::process::SharedProcessRunner runner,
                                                            runtime::BlockingPool& pool, runtime::Clock& clock,
                                                            runtime::Clock::duration limit) {
  if (client) co_return std::string(kClientModeReason);
  // The child outlives the wait by a little, then is stopped, so a hung daemon keeps no thread.
  const auto child_limit = std::chrono::ceil<std::chrono::milliseconds>(limit) + std::chrono::seconds(5);
  // The job owns a copy of the runner because it may still run after the wait ends. A 10 s limit
  // gives the child 15 s.
  auto job = [runner, child_limit] { return runner->run_within(docker_probe_argv(), child_limit); };
  auto probe = co_await pool.run_for(clock, "`docker info`", limit, std::move(job));
  // This outer result is the wait's; the process's own result is inside it.
  if (!probe) co_return fmt::format("the docker daemon did not answer: {}", probe.error().message());
  co_return reason_from_probe(*probe);
}

}  // namespace agent::daemon
