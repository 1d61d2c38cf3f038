// The connection guard as a pure function: each Host and Origin rule of the browser
// channel, in its order, with the exact refusal texts.

#include "agent/browser/guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Opt = std::optional<std::string_view>;

// Each row gives one pair of headers and the exact refusal expected, checked against an agent on
// port 34333. Changing a refusal's wording or the order of the checks breaks rows here.
TEST(Guard, HostComesFirstThenOriginAndEveryComparisonIsExact) {
  const std::string page(guard::PAGE_ORIGIN);
  // The headers are optional because a missing one has its own refusal, distinct from one that is
  // present but wrong.
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    bool dev;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false, "no Host header"},
      {"evil.example:34333", std::nullopt, false,
       "host `evil.example:34333` is not this agent's loopback address (possible DNS rebinding)"},
      {"localhost", page, false, "host `localhost` is not this agent's loopback address (possible DNS rebinding)"},
      {"LOCALHOST:34333", page, false,
       "host `LOCALHOST:34333` is not this agent's loopback address (possible DNS rebinding)"},
      {"127.0.0.2:34333", page, false,
       "host `127.0.0.2:34333` is not this agent's loopback address (possible DNS rebinding)"},
      {"127.0.0.1:034333", page, false,
       "host `127.0.0.1:034333` is not this agent's loopback address (possible DNS rebinding)"},
      {"127.0.0.1:34334", page, false,
       "host `127.0.0.1:34334` is not this agent's loopback address (possible DNS rebinding)"},
      {"127.0.0.1:34333", std::nullopt, false,
       "no Origin header; refusing a connection whose origin cannot be established"},
      {"127.0.0.1:34333", page, false, ""},
      {"localhost:34333", page, false, ""},
      {"[::1]:34333", page, false, ""},
      {"127.0.0.1:34333", page + "/", false, "origin `" + page + "/` is not allowed to drive this agent"},
      {"127.0.0.1:34333", "null", false, "origin `null` is not allowed to drive this agent"},
      {"127.0.0.1:34333", "http://localhost:5173", false,
       "origin `http://localhost:5173` is not allowed to drive this agent"},
      {"127.0.0.1:34333", "http://localhost:5173", true, ""},
      {"127.0.0.1:34333", "http://127.0.0.1:5173", true, ""},
      {"127.0.0.1:34333", "http://localhost:4173", true, ""},
      {"127.0.0.1:34333", "http://127.0.0.1:4173", true, ""},
      {"127.0.0.1:34333", page, true, ""},
      {"127.0.0.1:34333", "http://localhost:5173/", true,
       "origin `http://localhost:5173/` is not allowed to drive this agent"},
      {"127.0.0.1:34333", "http://localhost:3000", true,
       "origin `http://localhost:3000` is not allowed to drive this agent"},
      {"127.0.0.1:34333", "HTTP://LOCALHOST:5173", true,
       "origin `HTTP://LOCALHOST:5173` is not allowed to drive this agent"},
  };
  for (const auto& c : cases) {
    // A returned value is a refusal and an empty optional means accepted, so the line below turns
    // acceptance into the empty string that want uses. The views point into c, which outlives the
    // call.
    auto r = guard::check(c.origin ? Opt(*c.origin) : Opt(), c.host ? Opt(*c.host) : Opt(), 34333, c.dev);
    EXPECT_EQ(r ? guard::to_string(*r) : "", c.want) << c.host.value_or("-") << " " << c.origin.value_or("-");
  }
}

TEST(Guard, ThePageOriginIsOursAndHttps) {
  EXPECT_TRUE(guard::PAGE_ORIGIN.starts_with("https://"));
  EXPECT_NE(guard::PAGE_ORIGIN.find("corvanectl"), std::string_view::npos);
}

TEST(Guard, LoopbackIsTheWholeIpv4BlockAndExactlyIpv6One) {
  namespace ip = boost::asio::ip;
  for (const char* a : {"127.0.0.1", "127.0.0.5", "127.255.255.254", "::1"})
    EXPECT_TRUE(guard::is_loopback(ip::make_address(a))) << a;
  for (const char* a : {"10.0.0.1", "128.0.0.1", "0.0.0.0", "::ffff:127.0.0.1", "::", "::2", "fe80::1"})
    EXPECT_FALSE(guard::is_loopback(ip::make_address(a))) << a;
}

TEST(Guard, AHeaderWithABytePastVisibleAsciiCountsAsMissing) {
  EXPECT_EQ(guard::usable(Opt("127.0.0.1:1")), Opt("127.0.0.1:1"));
  // Tab and space are let through along with visible characters up to the tilde, 0x7e.
  EXPECT_EQ(guard::usable(Opt("a\tb c~")), Opt("a\tb c~"));
  // An empty header stays present but empty. It is not turned into a missing one.
  EXPECT_EQ(guard::usable(Opt("")), Opt(""));
  EXPECT_EQ(guard::usable(std::nullopt), std::nullopt);
  // The samples cover both sides of the range: 0x01 below it, 0x7f just past the tilde, and bytes
  // from 0x80 up, including the two UTF-8 bytes of an accented letter. One such byte discards the
  // whole value.
  for (std::string bad : {std::string("caf\xc3\xa9"), std::string("a\x7f"), std::string("a\x01"),
                          std::string("a\x80")})
    EXPECT_EQ(guard::usable(Opt(bad)), std::nullopt) << bad;
}

}  // namespace
