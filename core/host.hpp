#pragma once
// The facts about this machine that a container command is built from, captured once
// per command or agent start and only read afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "core/io/env.hpp"
#include "core/platform.hpp"

namespace host {

struct HostSnapshot {
  std::string home;
  // HF_HOME when set, else the home directory's .cache/huggingface.
  std::string hf_home;
  std::map<std::string, std::string> vars;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> user;  // uid, gid

  // `text` with each `$NAME` and `${NAME}` replaced by the variable's value from
  // `vars` (nothing when it is absent); values are not expanded again.
  std::string expand(std::string_view text) const;

  bool operator==(const HostSnapshot&) const = default;
};

// Home, model-cache directory, environment and user ids, as `doctor`, `run`, `recipe show`
// and the agent see them; fails only when HOME is not set. Variables whose name or value is
// not UTF-8 have no text form and are left out.
base::Result<HostSnapshot> capture(const io::env::Environment& env, std::optional<platform::PosixUser> user);

}  // namespace host
