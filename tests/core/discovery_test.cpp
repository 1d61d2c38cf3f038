/*
 * Checks how an address typed by hand becomes socket addresses. manual_target only reshapes text,
 * while resolve_manual goes on to resolve it. The successful cases use numeric addresses, so they
 * need no name lookup.
 */
#include "core/discovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Blanks are trimmed, a bare IPv6 address gains brackets, and the port 34334 is added only where
// none was typed.
TEST(ManualTarget, ShapesATypedAddressForTheResolver) {
  struct Case {
    std::string typed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  fe80::1 ", "[fe80::1]:34334"},
      {"[fe80::1]", "[fe80::1]:34334"},
      {"[fe80::1]:9000", "[fe80::1]:9000"},
      {"box.local:9000", "box.local:9000"},
      {"box.local", "box.local:34334"},
      {"\t10.0.0.2\n", "10.0.0.2:34334"},
      // Only an opening bracket: not bracketed, so an IPv6 address keeps its bracket (and
      // the resolver refuses it) while a host name gets the default port.
      {"[fe80::1", "[fe80::1"},
      {"[box", "[box:34334"},
  };
  for (const auto& c : cases) EXPECT_EQ(discovery::manual_target(c.typed, 34334), c.want) << c.typed;
}

TEST(ResolveManual, ResolvesNumericAddressesAndExplainsFailures) {
  auto v6 = discovery::resolve_manual(" ::1 ", 34334);
  ASSERT_TRUE(v6.ok()) << v6.error().alternate();
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ((*v6)[0].to_string(), "[::1]:34334");

  auto v4 = discovery::resolve_manual("127.0.0.1:9000", 34334);
  ASSERT_TRUE(v4.ok()) << v4.error().alternate();
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ((*v4)[0].to_string(), "127.0.0.1:9000");

  // An unclosed bracket, a port above 65535 and too many colons for a host and port.
  for (const char* bad : {"[fe80::1", "127.0.0.1:99999", "a:b:c"}) {
    auto r = discovery::resolve_manual(bad, 34334);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), std::string("resolving ") + bad);
    // The message quoting the typed text, plus one cause beneath it.
    EXPECT_EQ(r.error().chain().size(), 2u) << bad;
  }
}

TEST(LocalName, IsNeverEmptyAndTheOsIsNamed) {
  // Even with an empty environment there must be a name to show.
  EXPECT_FALSE(discovery::local_display_name(io::env::Environment{}).str().empty());
  EXPECT_FALSE(discovery::local_os().empty());
}

}  // namespace
