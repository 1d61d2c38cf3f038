/*
 * Checks the cleaning of one log line for display, with tables of inputs and the exact text
 * expected back. The first table covers what is removed: terminal sequences, control characters
 * and bidirectional overrides, while tabs and multi-byte text stay. The second covers the length
 * limit, which is counted on what is left after that removal.
 */
#include "core/logs.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Sanitize, DropsEscapesAndControlsAndKeepsTheRest) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: `\x1b7b` would
  // be one escape. The line with a NUL gives its length, since a bare literal would end there. In
  // `ESC ( B` just the character after ESC goes, so the `B` stays.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"plain", "loaded 42 layers in 3.1 s", "loaded 42 layers in 3.1 s"},
      {"colour and reset", "\x1b[1;31mERROR\x1b[0m model missing", "ERROR model missing"},
      {"title ended by BEL", "a\x1b]0;owned\x07z", "az"},
      {"title ended by ESC \\ keeps the backslash", "a\x1b]0;owned\x1b\\z", "a\\z"},
      {"clipboard write", "x\x1b]52;c;cm0gLXJmIH4=\x07y", "xy"},
      {"lone ESC", "\x1b", ""},
      {"ESC at the end", "abc\x1b", "abc"},
      {"unterminated control sequence", "ok\x1b[12;3", "ok"},
      {"unterminated command", "ok\x1b]0;title", "ok"},
      {"ESC and one other character", "a\x1b" "7b\x1b(B", "abB"},
      {"cursor moves cannot hide text", "launchable: no\r\x1b[2K\x1b[1Alaunchable: yes",
       "launchable: nolaunchable: yes"},
      {"tab stays", "a\tb", "a\tb"},
      {"line breaks, NUL, DEL go", std::string("a\nb\rc\0d\x7f" "e", 10), "abcde"},
      {"C1 controls go", "a\u0085b\u009bc", "abc"},
      {"bidi overrides go, marks stay", "a\u202eb\u2067c\u200ed", "abc\u200ed"},
      {"multi-byte text stays", "caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      {"invalid UTF-8 becomes U+FFFD", "a\xff" "b", "a\uFFFDb"},
  };
  for (const auto& c : cases) EXPECT_EQ(logs::sanitize(c.in), c.out) << c.what;
}

TEST(Sanitize, CapsAtTwoThousandKeptCharacters) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string in;
    std::string out;
  };
  // The ellipsis appears as soon as 2000 characters are kept: 1999 come back unchanged, 2000
  // already get it.
  const std::vector<Case> cases = {
      {std::string(1999, 'x'), std::string(1999, 'x')},
      {std::string(2000, 'x'), std::string(2000, 'x') + ellipsis},
      {std::string(5000, 'x'), std::string(2000, 'x') + ellipsis},
      // Dropped characters do not count; each multi-byte character counts once.
      {std::string(3000, '\n') + std::string(1999, 'y'), std::string(1999, 'y')},
      {[] {
         std::string s;
         for (int i = 0; i < 2500; ++i) s += "\u00e9";
         return s;
       }(),
       [&] {
         // 2000 of these two-byte characters are 4000 bytes, so a limit in bytes would fail here.
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "\u00e9";
         return s + ellipsis;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(logs::sanitize(c.in), c.out) << c.in.size();
}

}  // namespace
