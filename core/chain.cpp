#include "core/chain.hpp"

namespace chain {

ResolvedConfig ResolvedConfig::resolve(const Layer& defaults, const Layer& lower, const Layer& upper) {
  ResolvedConfig out{defaults};
  for (const auto& [k, v] : lower) out.values.insert_or_assign(k, v);
  for (const auto& [k, v] : upper) out.values.insert_or_assign(k, v);
  // The engine calls its credential flag by this name, so users write it; the table
  // knows the credential only as `api_key`, and an explicit `api_key` wins.
  if (auto node = out.values.extract("auth_token")) out.values.try_emplace("api_key", std::move(node.mapped()));
  return out;
}

}  // namespace chain
