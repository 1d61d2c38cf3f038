#pragma once
// The facts about this machine that a container command is built from, captured once
// per command or agent start and only read afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

}  // namespace host
