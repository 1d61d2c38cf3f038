#pragma once
// Launch control on this machine: resolve the recipe, check that this node and the recipe
// may launch, validate the client's settings and the caution for this accelerator, then
// hand the work to the launcher. Checks run in that order and the first refusal ends the
// request. Each `docker` job runs on the blocking pool with a time limit, so a daemon that
// never answers costs the caller that limit and nothing more.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/launch/launcher.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/clock.hpp"
#include "core/registry.hpp"
#include "core/settings.hpp"
#include "protocol/id.hpp"

namespace control {

using AgentError = msg::error::AgentError;

// How long each blocking job may take before the caller stops waiting for it. A launch
// may pull a missing image, so it gets the most.
struct JobLimits {
  runtime::Clock::duration launch = std::chrono::minutes(15);
  runtime::Clock::duration stop = std::chrono::seconds(60);
  runtime::Clock::duration running = std::chrono::seconds(20);
  // Finding a recipe reads the remote registries' files.
  runtime::Clock::duration resolve = std::chrono::seconds(10);
};

// What the blocking jobs need: the pool they run on (never null) and the clock their limits
// run on.
struct Jobs {
  runtime::BlockingPool* pool = nullptr;
  runtime::SharedClock clock;
  JobLimits limits;
};

// Built around each request from shared state, and dropped after it.
struct LocalControl {
  std::shared_ptr<const registry::RegistrySet> registries;  // shared: a resolution on the pool may outlive the request
  launcher::SharedLauncher launcher;
  const std::optional<std::string>& cannot_launch;  // why this node cannot launch, if it cannot
  const std::string& hardware;                      // the accelerator's name; empty when none was found
  Jobs jobs;

  base::Result<recipe::Recipe, AgentError> resolve(const id::RecipeId& recipe) const;
  base::Result<launcher::Preview, AgentError> preview(const id::RecipeId& recipe,
                                                      const settings::SettingMap& settings) const;
  runtime::Task<base::Result<launcher::Started, AgentError>> launch(id::RecipeId recipe,
                                                                    settings::SettingMap settings) const;
  runtime::Task<base::Result<void, AgentError>> stop(id::RecipeId recipe) const;
  runtime::Task<base::Result<std::vector<msg::RunningLaunch>, AgentError>> running() const;
};

// "the launcher task did not complete: {}".
AgentError incomplete(const base::Error& why);

// The settings refusal for the first floating-point setting, in key order, that draws a
// caution on `hardware`.
std::optional<AgentError> caution(const settings::SettingMap& settings, const std::string& hardware);

}  // namespace control
