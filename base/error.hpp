#pragma once
// The program's general error: a message with a chain of causes, outermost first.
// Callers add context by wrapping ("creating {}"), never by rewriting the inner text,
// so the report can show every layer on its own line.

#include <any>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <class... A>
  static Error format(fmt::format_string<A...> f, A&&... args) {
    return Error(fmt::format(f, std::forward<A>(args)...));
  }

  // The outermost message.
  const std::string& message() const;
  // Every message, outermost first; never empty for a constructed error.
  const std::vector<std::string>& chain() const { return chain_; }
  // The causes below the outermost message, outer to inner.
  std::span<const std::string> causes() const;

  // Wraps this error: `outer` becomes the new outermost message.
  Error context(std::string outer) &&;
  Error context(std::string outer) const&;

  // The "{:#}" form: message and every cause joined by ": ".
  std::string alternate() const;

  // A typed error carried inside, found again by its type (a command's own error
  // with an exit code, for instance). Only the first attached payload is kept.
  template <class T>
  Error with_payload(T value) && {
    payload_ = std::make_shared<std::any>(std::move(value));
    return std::move(*this);
  }
  template <class T>
  const T* find() const {
    return payload_ ? std::any_cast<T>(payload_.get()) : nullptr;
  }

 private:
  std::vector<std::string> chain_;
  std::shared_ptr<std::any> payload_;
};

// The report the process entry writes on failure: "error: {}\n" then one
// "  caused by: {}\n" line per cause.
std::string report(const Error& e);

// Typed errors of other modules offer `to_error` beside their type; this is the identity.
inline Error to_error(Error e) { return e; }

}  // namespace base

// "{}" shows the outermost message, "{:#}" the whole chain joined by ": ".
template <>
struct fmt::formatter<base::Error> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw format_error("invalid format for base::Error");
    return it;
  }
  template <class Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.alternate() : e.message());
  }
};
