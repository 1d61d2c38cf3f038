/*
 * Checks recipe ids and words their refusals. Parsing tests length, then characters, then
 * punctuation, and stops at the first failure, so each step may rely on the ones before it. The
 * error's kind decides which of its other fields both text forms read.
 */
#include "protocol/id.hpp"

#include "base/text.hpp"

namespace id {

namespace {

bool allowed(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

}  // namespace

std::string to_string(const RecipeIdError& e) {
  switch (e.kind) {
    case RecipeIdError::Kind::Length:
      return fmt::format("recipe id must be 1..={} characters, got {}", RecipeId::kMaxLen, e.length);
    case RecipeIdError::Kind::Charset:
      return fmt::format("recipe id contains a character that is not [a-z0-9.-]: {}",
                         base::text::debug_char(e.ch));
    case RecipeIdError::Kind::Punctuation:
      return fmt::format("recipe id has malformed punctuation: {}", e.reason);
  }
  return {};
}

base::Error to_error(const RecipeIdError& e) { return base::Error(to_string(e)); }

base::Result<RecipeId, RecipeIdError> RecipeId::parse(std::string_view text) {
  using Kind = RecipeIdError::Kind;
  // Length is counted in bytes and tested first, so an overlong text is refused as Length whatever
  // characters it holds; 65 bytes give Length(65).
  if (text.empty() || text.size() > kMaxLen) return base::fail(RecipeIdError{Kind::Length, text.size()});
  for (std::string_view rest = text; !rest.empty();) {
    // Decoding a whole character at a time, not a byte, lets the refusal carry the complete
    // character, such as é, instead of its first byte.
    base::text::Decoded d = base::text::decode_next(rest);
    if (!allowed(d.cp)) return base::fail(RecipeIdError{Kind::Charset, 0, d.cp});
    rest.remove_prefix(d.len);
  }
  // Only ASCII is left, so the ends can be checked byte-wise.
  if (text.front() == '.' || text.front() == '-')
    return base::fail(RecipeIdError{Kind::Punctuation, 0, 0, kMustStartAlnum});
  if (text.back() == '.' || text.back() == '-')
    return base::fail(RecipeIdError{Kind::Punctuation, 0, 0, kMustNotEndPunct});
  // Only adjacent dots are refused: "a..b" fails here, while "a--b" and "a.-b" pass.
  if (text.find("..") != std::string_view::npos)
    return base::fail(RecipeIdError{Kind::Punctuation, 0, 0, kMustNotDoubleDot});
  return RecipeId(std::string(text));
}

std::string debug(const RecipeIdError& e) {
  std::string out;
  switch (e.kind) {
    case RecipeIdError::Kind::Length:
      return fmt::format("Length({})", e.length);
    case RecipeIdError::Kind::Charset:
      out = "Charset(";
      base::text::append_debug_char(out, e.ch);
      break;
    case RecipeIdError::Kind::Punctuation:
      out = "Punctuation(";
      base::text::append_debug_str(out, e.reason);
      break;
  }
  out += ')';
  return out;
}

std::string debug(const RecipeId& r) {
  std::string out = "RecipeId(";
  base::text::append_debug_str(out, r.str());
  out += ')';
  return out;
}

}  // namespace id
