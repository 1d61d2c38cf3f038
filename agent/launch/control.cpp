/*
 * Carries a client's requests to the launcher and turns refusals, time-outs and thrown exceptions
 * into AgentError values. A launch makes two trips to the blocking pool, one to read the recipe
 * and one to start it, with the checks on settings and hardware made in between by the coroutine
 * itself. Stop and running are one pool job each, while resolve and preview work on the calling
 * thread. The pool jobs capture shared pointers and values of their own, not `this`, because a job
 * can still be running after the request that queued it has ended.
 */
#include "agent/launch/control.hpp"

#include <exception>

#include "agent/runtime/spawn.hpp"
#include "core/settings/caution.hpp"

namespace control {

namespace {

AgentError not_launchable(const id::RecipeId& recipe, std::string reason) {
  return AgentError{AgentError::NotLaunchable{recipe, std::move(reason)}};
}

AgentError bad_settings(std::vector<settings::SettingError> errors) {
  return AgentError{AgentError::BadSettings{std::move(errors)}};
}

// Runs one launcher job on the blocking pool within `limit`. A job that times out or throws
// did not complete; whatever the launcher itself answered is passed on unchanged.
template <class T, class Job>
runtime::Task<base::Result<T, AgentError>> on_pool(const Jobs& jobs, std::string what, runtime::Clock::duration limit,
                                                   Job job) {
  // The handler only records the exception; the error is built from it once the handler has been
  // left.
  std::exception_ptr thrown;
  try {
    auto done = co_await jobs.pool->run_for(*jobs.clock, std::move(what), limit, std::move(job));
    if (!done.ok()) co_return base::fail(incomplete(done.error()));
    // For a launcher job this is the launcher's own result. For the recipe job, T is itself a
    // result, so the caller gets two layers to check.
    co_return std::move(done).value();
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return base::fail(incomplete(base::Error(runtime::describe(thrown))));
}

// Not found, ambiguous or unreadable alike: the page only needs to know it has no such recipe.
base::Result<recipe::Recipe, AgentError> resolve_in(const registry::RegistrySet& registries,
                                                    const id::RecipeId& recipe) {
  auto found = registries.resolve(registry::RecipeRef::bare(recipe.str()));
  if (!found.ok()) return base::fail(AgentError{AgentError::UnknownRecipe{recipe.str()}});
  return std::move(found).value();
}

}  // namespace

// Used for whichever pool job failed to finish, reading the recipe included, so the sentence is
// the same for all of them.
AgentError incomplete(const base::Error& why) {
  return AgentError{AgentError::LaunchFailed{"the launcher task did not complete: " + why.alternate()}};
}

std::optional<AgentError> caution(const settings::SettingMap& settings, const std::string& hardware) {
  for (const auto& [key, value] : settings) {
    const double* number = std::get_if<double>(&value.value);
    // A setting held as another type than double is passed over without asking for a caution.
    if (!number) continue;
    if (auto warning = settings::caution::caution(key, hardware, *number)) {
      return bad_settings({settings::SettingError{settings::SettingError::Denied{key, std::move(*warning)}}});
    }
  }
  return std::nullopt;
}

// Reads the registries on the calling thread, without the time limit that launch puts on the same
// lookup.
base::Result<recipe::Recipe, AgentError> LocalControl::resolve(const id::RecipeId& recipe) const {
  return resolve_in(*registries, recipe);
}

// Applies only the lookup and the settings validation. It does not consult `cannot_launch`, the
// recipe's launchable check or the caution, so a preview can succeed where a launch is refused.
base::Result<launcher::Preview, AgentError> LocalControl::preview(const id::RecipeId& recipe,
                                                                  const settings::SettingMap& settings) const {
  recipe::Recipe found = BASE_TRY(resolve(recipe));
  auto accepted = settings::validate(settings);
  if (!accepted.ok()) return base::fail(bad_settings(std::move(accepted).error()));
  return launcher->preview(found, *accepted);
}

// The arguments are taken by value because the coroutine uses them after it suspends. It also
// reads members after suspending, so this object and the strings it refers to must outlive the
// task.
runtime::Task<base::Result<launcher::Started, AgentError>> LocalControl::launch(id::RecipeId recipe,
                                                                                settings::SettingMap settings) const {
  if (cannot_launch) co_return base::fail(not_launchable(recipe, *cannot_launch));
  // A remote registry's recipe is read from its files: on the pool, not the request's worker.
  auto finding = [reg = registries, recipe] { return resolve_in(*reg, recipe); };
  auto resolved = co_await on_pool<base::Result<recipe::Recipe, AgentError>>(jobs, "reading the recipe",
                                                                             jobs.limits.resolve, std::move(finding));
  // The outer result fails when the job did not finish, the inner one when the recipe was not
  // found.
  if (!resolved.ok()) co_return base::fail(std::move(resolved).error());
  auto found = std::move(resolved).value();
  if (!found.ok()) co_return base::fail(std::move(found).error());
  if (auto ok = found->launchable(); !ok.ok()) co_return base::fail(not_launchable(recipe, to_string(ok.error())));
  auto accepted = settings::validate(settings);
  if (!accepted.ok()) co_return base::fail(bad_settings(std::move(accepted).error()));
  // The caution looks at the validated settings, the same values the launcher is given, not at the
  // client's raw map.
  if (auto refused = caution(*accepted, hardware)) co_return base::fail(std::move(*refused));

  // The job owns the recipe and settings, so they stay valid if the limit passes while the
  // launcher is still using them.
  auto job = [l = launcher, r = std::move(found).value(), s = std::move(accepted).value()] { return l->launch(r, s); };
  co_return co_await on_pool<launcher::Started>(jobs, "the launch", jobs.limits.launch, std::move(job));
}

// `cannot_launch` is not consulted either, so a node that may not launch can still stop a
// container.
runtime::Task<base::Result<void, AgentError>> LocalControl::stop(id::RecipeId recipe) const {
  // Not resolved: a container of a recipe that no source knows any more can still be stopped.
  auto job = [l = launcher, r = recipe.str()] { return l->stop(r); };
  co_return co_await on_pool<void>(jobs, "the stop", jobs.limits.stop, std::move(job));
}

runtime::Task<base::Result<std::vector<msg::RunningLaunch>, AgentError>> LocalControl::running() const {
  auto job = [l = launcher] { return l->running(); };
  co_return co_await on_pool<std::vector<msg::RunningLaunch>>(jobs, "listing the running launches",
                                                             jobs.limits.running, std::move(job));
}

}  // namespace control
