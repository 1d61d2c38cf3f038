#pragma once
// The layered engine settings of one launch, merged into the one configuration the
// flag rendering reads.

#include <map>
#include <string>

#include "core/scalar.hpp"

namespace chain {

using Layer = std::map<std::string, scalar::ScalarValue>;

struct ResolvedConfig {
  // Keys exactly as written: no case folding and no `-`/`_` folding, and keys outside
  // the settings table are kept (the rendering reports them as unmapped).
  std::map<std::string, scalar::ScalarValue> values;

  // The recipe's defaults, then the lower layer, then the upper layer, each replacing
  // what came before; a credential given as `auth_token` ends up under `api_key`.
  static ResolvedConfig resolve(const Layer& defaults, const Layer& lower, const Layer& upper);

  bool operator==(const ResolvedConfig&) const = default;
};

}  // namespace chain
