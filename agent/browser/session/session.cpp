#include "agent/browser/session/session.hpp"

#include <map>
#include <mutex>

#include "agent/browser/session/inventory.hpp"
#include "agent/browser/session/ops.hpp"
#include "agent/identity/token.hpp"
#include "agent/runtime/log.hpp"
#include "agent/browser/session/ops/telemetry.hpp"
#include "core/settings.hpp"

namespace session {

using E = msg::error::AgentError;
using S = ServerMsg;

namespace {

// The remote registries' files are small; a read that takes longer is stuck on the disk.
constexpr std::chrono::seconds kRecipeReadLimit{10};

}  // namespace

ServerMsg unaddressed(E error) { return S{S::Error{std::nullopt, std::move(error)}}; }
ServerMsg error_for(std::uint32_t id, E error) { return S{S::Error{id, std::move(error)}}; }

namespace ops {

// A second greeting changes nothing: the session stays greeted.
Task<ServerMsg> local(Session&, const M::Hello&) { co_return unaddressed(E{E::InvalidMessage{"already greeted"}}); }

Task<ServerMsg> local(Session& s, const M::ListRecipes& m) {
  auto recipes = co_await s.inventory();
  co_return S{S::Recipes{m.id, std::move(recipes), std::nullopt, std::nullopt}};
}

}  // namespace ops

runtime::Task<std::optional<ServerMsg>> Session::handle(ClientMsg msg) {
  switch (greeting) {
    case Greeting::Refused:
      co_return std::nullopt;
    case Greeting::New:
      if (auto* h = std::get_if<ClientMsg::Hello>(&msg.v)) co_return co_await hello(h->protocol_version, h->token);
      // Nothing is served, relayed or even looked at before the page has shown the token.
      greeting = Greeting::Refused;
      co_return unaddressed(E{E::NotReady{}});
    case Greeting::Greeted:
      break;
  }
  if (auto target = ops::relay_target(msg))
    if (auto relayed = co_await ops::relay(*this, msg, *target)) co_return ops::clean_logs(std::move(*relayed));
  auto serve = [this](const auto& m) { return ops::local(*this, m); };
  co_return co_await std::visit(serve, msg.v);
}

runtime::Task<ServerMsg> Session::hello(std::uint32_t protocol_version, const std::string& offered) {
  if (auto refused = admit(protocol_version, offered)) co_return std::move(*refused);
  auto recipes = co_await inventory();
  co_return ready(std::move(recipes));
}

std::optional<ServerMsg> Session::admit(std::uint32_t protocol_version, const std::string& offered) {
  if (protocol_version != BROWSER_PROTOCOL) {
    greeting = Greeting::Refused;
    return unaddressed(E{E::UnsupportedProtocol{BROWSER_PROTOCOL, BROWSER_PROTOCOL, protocol_version}});
  }
  // The length is no secret (always 64); the bytes are compared without stopping early.
  if (!state->token || !token::matches(*state->token, offered)) {
    greeting = Greeting::Refused;
    return unaddressed(E{E::NotPaired{}});
  }
  greeting = Greeting::Greeted;
  return std::nullopt;
}

ServerMsg Session::ready(std::vector<msg::RecipeInfo> recipes) const {
  return S{S::Ready{BROWSER_PROTOCOL, settings::schema(), std::move(recipes), state->node->can_launch(),
                    state->node->cannot_launch}};
}

runtime::Task<std::shared_ptr<const std::string>> Session::ready_text() const {
  auto written = [this](std::vector<msg::RecipeInfo> recipes) {
    auto text = std::make_shared<std::string>();
    ready(std::move(recipes)).serialize(*text);
    return std::shared_ptr<const std::string>(std::move(text));
  };
  const registry::RegistrySet& registries = *state->registries;
  if (!registries.remotes.empty()) {
    auto recipes = co_await inventory();
    co_return written(std::move(recipes));
  }
  // Keyed by all the greeting holds besides constants: the tree gives the recipes, the node
  // whether it may launch. A process has one of each but for tests.
  using Key = std::pair<const builtin::EmbeddedDir*, std::optional<std::string>>;
  static std::mutex mu;
  static std::map<Key, std::shared_ptr<const std::string>> made;
  std::shared_ptr<const std::string> text;
  {
    std::lock_guard lock(mu);
    auto& at = made[Key{registries.builtin_tree, state->node->cannot_launch}];
    if (!at) at = written(listed_infos(registries));
    text = at;
  }
  co_return text;
}

runtime::Task<std::vector<msg::RecipeInfo>> Session::inventory() const {
  auto registries = state->registries;
  // Remote registries are read from disk, on the pool; the built-in set is in memory.
  if (registries->remotes.empty()) co_return listed_infos(*registries);
  auto job = [registries] { return listed_infos(*registries); };
  auto reading = state->blocking.run_for(*state->clock, "reading the recipes", kRecipeReadLimit, std::move(job));
  auto infos = co_await std::move(reading);
  if (infos) co_return std::move(*infos);
  // A wedged disk lists no recipe rather than holding the page's greeting.
  runtime::sayf("could not list the recipes: {:#}", infos.error());
  co_return std::vector<msg::RecipeInfo>{};
}

}  // namespace session
