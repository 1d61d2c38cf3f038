#include "agent/bench/ports.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace bench::ports {

namespace {

base::Error refused(std::string_view what, std::string_view value, std::string_view why) {
  std::string quoted;
  base::text::append_debug_str(quoted, value);
  return base::Error::format("invalid {} {}: {}", what, quoted, why);
}

}  // namespace

std::string reason(const CacheMiss& miss, const Sha& wanted) {
  return std::visit(
      [&](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, CacheMiss::NoBuild>) return "no build for this commit";
        if constexpr (std::is_same_v<M, CacheMiss::NoProvenance>) return "a build directory with no provenance";
        if constexpr (std::is_same_v<M, CacheMiss::OtherSha>)
          return fmt::format("provenance names {}, not {}", m.short_sha, wanted.short_form());
        if constexpr (std::is_same_v<M, CacheMiss::HashMismatch>) return "binary hash does not match its provenance";
      },
      miss.v);
}

base::Status check_gate(std::string_view gate) {
  if (gate.empty()) return base::fail(refused("gate id", gate, "it is empty"));
  if (gate == "." || gate == "..")
    return base::fail(refused("gate id", gate, "it would name a directory other than the gate's own"));
  if (gate.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return base::fail(refused("gate id", gate, "it must not hold '/' or NUL"));
  if (gate.front() == '-') return base::fail(refused("gate id", gate, "it must not begin with '-'"));
  return {};
}

base::Status check_checkpoint(std::string_view checkpoint) {
  if (checkpoint.starts_with('-')) return base::fail(refused("checkpoint", checkpoint, "it must not begin with '-'"));
  return {};
}

}  // namespace bench::ports
