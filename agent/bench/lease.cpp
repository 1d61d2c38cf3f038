/*
 * Decodes the lease text through a field list and folds a failed read and a failed decode alike
 * into an empty optional.
 */
#include "agent/bench/lease.hpp"

#include "protocol/json/codec.hpp"

namespace bench::lease {

inline auto describe(json::Tag<Lease>) {
  return json::record<Lease>("Lease", json::field("pid", &Lease::pid), json::field("port", &Lease::port),
                             json::field("model", &Lease::model), json::field("owner_pid", &Lease::owner_pid));
}

std::optional<Lease> parse(std::string_view text) {
  // The decoding error is dropped here, so a caller cannot tell a malformed lease from an absent
  // one.
  auto lease = json::from_text<Lease>(text);
  if (!lease) return std::nullopt;
  return std::move(*lease);
}

std::optional<Lease> read(io::fs::FileSystem& files, const std::filesystem::path& corvane_home) {
  auto text = files.read_to_string(corvane_home / "serve-lease.json");
  if (!text) return std::nullopt;
  return parse(*text);
}

}  // namespace bench::lease
