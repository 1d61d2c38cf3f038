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

namespace {
// The "{:#}" form joins each message to its cause with ": ", except that a message which
// ends a sentence of its own ("… Mint a fresh one and run this again.") is not glued to its
// cause that way: the cause follows it in brackets, so that no ".:" reaches a person.
bool ends_sentence(std::string_view m) {
  while (!m.empty() && (m.back() == ' ' || m.back() == '\n')) m.remove_suffix(1);
  return !m.empty() && (m.back() == '.' || m.back() == '!' || m.back() == '?');
}
}  // namespace

std::string Error::alternate() const {
  std::string out;
  std::size_t open = 0;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i && ends_sentence(chain_[i - 1])) {
      out += " (";
      ++open;
    } else if (i) {
      out += ": ";
    }
    out += chain_[i];
  }
  out.append(open, ')');
  return out;
}

std::string report(const Error& e) {
  std::string out = fmt::format("error: {}\n", e.message());
  for (const auto& cause : e.causes()) out += fmt::format("  caused by: {}\n", cause);
  return out;
}

}  // namespace base
