#pragma once
// The agent's only way to start, stop, preview and list model containers on this machine.
// `launch`, `stop` and `running` start `docker` and wait for it, so callers run them on the
// blocking pool; `preview` starts nothing.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/recipe.hpp"
#include "core/settings.hpp"
#include "protocol/msg.hpp"
#include "protocol/msg/error.hpp"

namespace launcher {

using AgentError = msg::error::AgentError;

// The command a launch would run, shell-quoted, and the settings no engine flag takes.
struct Preview {
  std::string command;
  std::vector<std::string> unapplied;
  bool operator==(const Preview&) const = default;
};

struct Started {
  std::string container;
  std::optional<std::string> endpoint;  // the engine's HTTP base URL, when it has a port
  bool operator==(const Started&) const = default;
};

// Holds no state that changes between calls, so one instance serves every thread.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual base::Result<Preview, AgentError> preview(const recipe::Recipe& recipe,
                                                    const settings::SettingMap& settings) const = 0;
  virtual base::Result<Started, AgentError> launch(const recipe::Recipe& recipe,
                                                   const settings::SettingMap& settings) const = 0;
  virtual base::Result<void, AgentError> stop(const std::string& recipe) const = 0;
  virtual base::Result<std::vector<msg::RunningLaunch>, AgentError> running() const = 0;
};

using SharedLauncher = std::shared_ptr<const Launcher>;

}  // namespace launcher
