/*
 * Checks how an error wrapped in layers of context is printed and searched, and how a failed
 * result travels up through a caller. Two small helpers supply that failure: the inner one refuses
 * values below one, the outer one passes the refusal on with a context of its own. The tests
 * compare whole strings, so a change to a separator, bracket or line end shows up here.
 */
#include "base/error.hpp"
#include "base/result.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

struct ExitCode {
  int code;
};

base::Result<int> parse_positive(int v) {
  if (v <= 0) return base::fail(base::Error::format("{} is not positive", v));
  return v;
}

// For 4 the macro yields the value and the result is 8. For -1 it returns from this function at
// once, so the multiplication is not reached.
base::Result<int> doubled(int v) {
  int x = BASE_TRY_CTX(parse_positive(v), "doubling a number");
  return x * 2;
}

TEST(Error, ReportListsCausesOuterFirst) {
  base::Error e = base::Error("disk full").context("writing peers.json").context("saving the pin");
  EXPECT_EQ(base::report(e),
            "error: saving the pin\n  caused by: writing peers.json\n  caused by: disk full\n");
  EXPECT_EQ(fmt::format("{}", e), "saving the pin");
  EXPECT_EQ(fmt::format("{:#}", e), "saving the pin: writing peers.json: disk full");
  EXPECT_EQ(base::report(base::Error("plain")), "error: plain\n");
}

TEST(Error, PayloadIsFoundByTypeThroughContext) {
  base::Error e = base::Error("bench failed").with_payload(ExitCode{7}).context("outer");
  ASSERT_NE(e.find<ExitCode>(), nullptr);
  EXPECT_EQ(e.find<ExitCode>()->code, 7);
  // The payload is found by its own type: an ExitCode that holds an int does not answer a search
  // for int.
  EXPECT_EQ(e.find<int>(), nullptr);
}

// A message that is a sentence of its own keeps its cause in brackets, never as ".:".
TEST(Error, TheAlternateFormNeverGluesASentenceToItsCause) {
  struct Case {
    std::vector<std::string> chain;  // outermost first
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {{"outer", "inner"}, "outer: inner"},
           {{"Mint a fresh one and run this again.", "reading: eof"}, "Mint a fresh one and run this again. (reading: eof)"},
           {{"Done!", "a.", "b"}, "Done! (a. (b))"},
           {{"two lines.\nsecond.\n", "cause"}, "two lines.\nsecond.\n (cause)"},
           {{"version 1.2", "cause"}, "version 1.2: cause"},
           {{"only."}, "only."},
       }) {
    base::Error e(c.chain.back());
    // Contexts wrap from the inside out but the chain is listed outermost first, so the last
    // element seeds the error and the rest are added backwards: b, then "a.", then "Done!". A
    // chain of one skips the loop.
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) e = std::move(e).context(*it);
    EXPECT_EQ(e.alternate(), c.text);
    EXPECT_EQ(fmt::format("{:#}", e), c.text);
  }
}

TEST(Result, TryPropagatesWithContext) {
  auto ok = doubled(4);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().alternate(), "doubling a number: -1 is not positive");
}

}  // namespace
