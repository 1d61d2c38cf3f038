#include "base/error.hpp"

namespace base {

namespace {
const std::string kEmpty;
}

const std::string& Error::message() const { return chain_.empty() ? kEmpty : chain_.front(); }

std::span<const std::string> Error::causes() const {
  if (chain_.size() <= 1) return {};
  return std::span<const std::string>(chain_).subspan(1);
}

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

std::string Error::alternate() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string report(const Error& e) {
  std::string out = fmt::format("error: {}\n", e.message());
  for (const auto& cause : e.causes()) out += fmt::format("  caused by: {}\n", cause);
  return out;
}

}  // namespace base
