/*
 * Finds a model's directory in the Hugging Face cache layout and judges from the disk alone
 * whether its weights are there. Filesystem errors are taken as error codes and lower the answer
 * instead of being thrown.
 */
#include "core/hfcache.hpp"

#include <array>
#include <string>
#include <system_error>
#include <vector>

namespace hfcache {

namespace fs = std::filesystem;

namespace {

// Compares the text after the last dot, case included: `model.safetensors.tmp` does not count, nor
// does `.bin`, whose only dot comes first.
bool is_weight_name(const fs::path& p) {
  std::string name = p.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  static constexpr std::array<std::string_view, 5> kWeights = {"safetensors", "bin", "pt", "pth", "gguf"};
  for (auto w : kWeights)
    if (ext == w) return true;
  return false;
}

bool holds_weights(const fs::path& dir, int depth) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  std::vector<fs::path> subdirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    // `symlink_status` does not follow links, so a linked directory is never entered and a loop of
    // links cannot trap the search.
    fs::file_status st = it->symlink_status(tec);
    if (tec || st.type() == fs::file_type::none || st.type() == fs::file_type::unknown) continue;
    if (st.type() == fs::file_type::directory) {
      subdirs.push_back(it->path());
      continue;
    }
    // A link whose blob never finished downloading has no target, and does not count.
    std::error_code sec;
    if (is_weight_name(it->path()) && fs::exists(fs::status(it->path(), sec)) && !sec) return true;
  }
  if (depth > 0)
    for (const auto& sub : subdirs)
      if (holds_weights(sub, depth - 1)) return true;
  return false;
}

}  // namespace

// Accepts only `org/name`, which becomes `hub/models--org--name` under `root`; text that starts
// like a path gives nothing.
std::optional<fs::path> hub_dir(const fs::path& root, std::string_view model_id) {
  if (model_id.empty() || model_id.front() == '.' || model_id.front() == '/' || model_id.front() == '~')
    return std::nullopt;
  std::size_t slash = model_id.find('/');
  if (slash == std::string_view::npos || model_id.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  std::string_view org = model_id.substr(0, slash), name = model_id.substr(slash + 1);
  if (org.empty() || name.empty()) return std::nullopt;
  return root / "hub" / ("models--" + std::string(org) + "--" + std::string(name));
}

CacheState cache_state(const fs::path& model_dir) {
  std::error_code ec;
  fs::file_status st = fs::status(model_dir, ec);
  if (ec || !fs::exists(st)) return CacheState::Absent;
  fs::directory_iterator it(model_dir / "snapshots", ec);
  if (ec) return CacheState::Incomplete;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Depth 3 searches the snapshot itself and up to three levels of directories below it.
    if (holds_weights(it->path(), 3)) return CacheState::Present;
  }
  return CacheState::Incomplete;
}

}  // namespace hfcache
