#pragma once
// Recipe identifiers: the names recipes are launched, labelled and listed by.

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/result.hpp"

namespace id {

struct RecipeIdError {
  enum class Kind { Length, Charset, Punctuation };
  Kind kind;
  std::size_t length = 0;  // Length: the length in bytes
  char32_t ch = 0;         // Charset: the first refused character
  std::string_view reason; // Punctuation: one of the fixed reasons below
  friend bool operator==(const RecipeIdError&, const RecipeIdError&) = default;
};
inline constexpr std::string_view kMustStartAlnum = "must start with a letter or digit";
inline constexpr std::string_view kMustNotEndPunct = "must not end with `.` or `-`";
inline constexpr std::string_view kMustNotDoubleDot = "must not contain `..`";

std::string to_string(const RecipeIdError& e);
base::Error to_error(const RecipeIdError& e);
// "Length(65)", "Charset('Q')", "Punctuation(\"must not contain `..`\")".
std::string debug(const RecipeIdError& e);

// 1 to 64 bytes of [a-z0-9.-], starting with a letter or digit, not ending in '.' or '-',
// never two dots in a row.
class RecipeId {
 public:
  static constexpr std::size_t kMaxLen = 64;

  static base::Result<RecipeId, RecipeIdError> parse(std::string_view text);

  const std::string& str() const { return text_; }
  const std::string& to_string() const { return text_; }

  friend bool operator==(const RecipeId&, const RecipeId&) = default;
  friend auto operator<=>(const RecipeId&, const RecipeId&) = default;

 private:
  explicit RecipeId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};
// "RecipeId(\"…\")".
std::string debug(const RecipeId& r);

}  // namespace id

template <>
struct fmt::formatter<id::RecipeId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const id::RecipeId& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(r.str(), ctx);
  }
};

template <>
struct fmt::formatter<id::RecipeIdError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const id::RecipeIdError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id::to_string(e), ctx);
  }
};
