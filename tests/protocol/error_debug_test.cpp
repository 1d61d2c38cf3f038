// The debug forms of the identifier parse errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/fleet.hpp"
#include "protocol/id.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/msg/bench.hpp"

namespace {

template <class R>
std::string error_debug(const R& r) {
  return r ? std::string("ok") : debug(r.error());
}

TEST(IdentifierErrorDebug, ShowsTheVariantAndItsValues) {
  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {error_debug(id::RecipeId::parse(std::string(65, 'a'))), "Length(65)"},
      {error_debug(id::RecipeId::parse("Qwen")), "Charset('Q')"},
      {error_debug(id::RecipeId::parse("a'b")), R"(Charset('\''))"},
      {error_debug(id::RecipeId::parse("a..b")), "Punctuation(\"must not contain `..`\")"},
      {error_debug(msg::bench::JobId::parse("")), "Empty"},
      {error_debug(msg::bench::JobId::parse(std::string(70, 'a'))), "Length(70, 64)"},
      {error_debug(msg::bench::JobId::parse("a b")), "Charset(' ')"},
      {error_debug(msg::bench::Sha::parse("abc")), "NotASha"},
      {error_debug(msg::bench::JobId::parse("-x")), "FlagShaped"},
      {error_debug(msg::bench::GateId::parse("..")), "DotsOnly"},
      {error_debug(fleet::NodeId::parse("ab")), "Length(2)"},
      {error_debug(fleet::NodeId::parse(std::string(10, 'a') + "g" + std::string(53, 'a'))), "NotHex(10)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
