/*
 * Tests text helpers on raw bytes and code points: decoding and repairing UTF-8, character
 * properties, trimming, quoted debug forms, lower-casing and parsing unsigned numbers. Nearly all
 * the tests are tables of input and exact output, with bytes written as escapes where a sequence
 * is malformed or invisible. Several failure messages are printed through debug_str, which has a
 * test of its own here, so look at that one first if messages seem odd.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace base::text;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// The longest run of bytes that could begin a valid sequence becomes one replacement, and decoding
// starts afresh at the byte that broke it. F1 80 80 is a good start of four bytes, so it gives one
// mark. ED A0 80 gives three, because A0 may not follow ED and neither A0 nor 80 can begin a
// sequence.
TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
      // Truncated sequences of 4, 3 and 2 bytes, lone lead bytes and stray continuations.
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xC0\xAF", R + R},                  // overlong
      {"\xE0\x80\xAF", R + R + R},          // overlong three-byte
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\xF5\xFF", R + R},
      {"\xE6\x97", R},                      // cut at the end
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_utf8_lossy(c.in), c.out) << debug_str(c.in);
    // Repair leaves a string unchanged exactly when it was valid, so the same table serves both
    // functions.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << debug_str(c.in);
  }
}

TEST(Utf8, DecodeAndEncodeRoundTrip) {
  // The values sit where the encoded length changes: U+07FF is the last of two bytes, U+0800 the
  // first of three, U+FFFF the last of three and U+10000 the first of four.
  for (char32_t cp : {U'\0', U'A', U'\u00E9', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000',
                      U'\U0010FFFF'}) {
    std::string s = encode(cp);
    Decoded d = decode_next(s);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.cp, cp);
    EXPECT_EQ(d.len, s.size());
  }
  // A surrogate and a value past U+10FFFF have no encoding, so both come out as the replacement
  // character.
  EXPECT_EQ(encode(0xD800), R);
  EXPECT_EQ(encode(0x110000), R);
  // A loop that steps by len has to test for the end itself, since empty input gives a step of
  // zero.
  EXPECT_EQ(decode_next("").len, 0u);
  // E6 97 calls for a third byte and x cannot be it. The length covers just the two bad bytes, so
  // a caller that steps by it still sees the x.
  Decoded bad = decode_next("\xE6\x97x");
  EXPECT_FALSE(bad.valid);
  EXPECT_EQ(bad.cp, kReplacement);
  EXPECT_EQ(bad.len, 2u);
}

TEST(Utf8, CharCountCountsCodePoints) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("abc"), 3u);
  EXPECT_EQ(char_count("\xE6\x97\xA5\xE6\x9C\xAC"), 2u);
  EXPECT_EQ(char_count("e\xCC\x81"), 2u);  // e + combining acute
  EXPECT_EQ(char_count("\xF0\x9F\x98\x80"), 1u);
  EXPECT_EQ(char_count("a\xE6\x97"), 2u);  // the cut sequence is one replacement
}

TEST(Unicode, Properties) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << std::hex << unsigned(c);
  // U+200B, U+180E and U+FEFF are invisible but do not have the white space property, so trimming
  // must leave them.
  for (char32_t c : {U'a', U'\0', U'\u200B', U'\u180E', U'\uFEFF', U'\u001C'})
    EXPECT_FALSE(is_white_space(c)) << std::hex << unsigned(c);

  for (char32_t c : {U'\0', U'\u001F', U'\u007F', U'\u0080', U'\u009F'}) EXPECT_TRUE(is_control(c));
  for (char32_t c : {U' ', U'\u00A0', U'\u200B', U'~'}) EXPECT_FALSE(is_control(c));

  for (char32_t c : {U'\u0301', U'\u200C', U'\u0E31', U'\uFF9E', U'\U000E0020'})
    EXPECT_TRUE(is_grapheme_extend(c)) << std::hex << unsigned(c);
  // Close neighbours fall on different sides: U+200C extends the character before it but U+200D is
  // expected not to, and U+0903 is a combining mark that takes up space of its own.
  for (char32_t c : {U'a', U'\u00E9', U'\u0903', U'\u200D', U'\U0001F3FB'}) EXPECT_FALSE(is_grapheme_extend(c));
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtTheEndsOnly) {
  struct Case {
    // The last two names give the side that was trimmed, not the side kept: for " a b " start is
    // "a b ", with the final space still there.
    std::string in, both, start, end;
  };
  // Trimming has to go by whole characters from both ends. NBSP is C2 A0, so a backward scan over
  // single bytes would wrongly take the lone A0 as well.
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"  ", "", "", ""},
      {" a b ", "a b", "a b ", " a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x", "x\xC2\xA0", "\xE3\x80\x80x"},  // ideographic space, NBSP
      {"\t\n\xC2\x85x\r\n", "x", "x\r\n", "\t\n\xC2\x85x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // ZWSP is not white space
      {" \xE3\x80 ", "\xE3\x80", "\xE3\x80 ", " \xE3\x80"},                 // invalid bytes stay
      {" \xA0", "\xA0", "\xA0", " \xA0"},  // a bare continuation byte is not NBSP
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.both) << debug_str(c.in);
    EXPECT_EQ(trim_start(c.in), c.start) << debug_str(c.in);
    EXPECT_EQ(trim_end(c.in), c.end) << debug_str(c.in);
  }
}

TEST(Debug, StringForm) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {std::string("\t\r\0'", 4), R"("\t\r\0'")"},
      {"\x1B\x7F", R"("\u{1b}\u{7f}")"},
      {"\xC2\x80\xC2\xA0", R"("\u{80}\u{a0}")"},  // C1 control, no-break space
      {"e\xCC\x81", R"("e\u{301}")"},               // combining accent after its base
      {"\xCC\x81" "e", R"("\u{301}e")"},
      {"a\xE2\x80\x8B\xE2\x80\x8D\xEF\xBB\xBF", R"("a\u{200b}\u{200d}\u{feff}")"},  // format chars
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},
      {"\xE3\x80\x80", R"("\u{3000}")"},
      {"\xCD\xB8\xEE\x80\x80\xF3\xB0\x80\x80", R"("\u{378}\u{e000}\u{f0000}")"},  // unassigned, private use
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a" + R + "b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_str(c.in), c.out) << c.out;
}

TEST(Debug, CharForm) {
  struct Case {
    char32_t in;
    std::string out;
  };
  // Each form escapes only its own quote: here the single one, in strings the double one. A
  // surrogate is shown by its number, where encode would give the replacement character.
  const std::vector<Case> cases = {
      {U'a', "'a'"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U'\\', R"('\\')"},
      {U'\n', R"('\n')"},
      {U'\0', R"('\0')"},
      {U' ', "' '"},
      {U'\u00A0', R"('\u{a0}')"},
      {U'\u0301', R"('\u{301}')"},
      {U'\u00E9', "'\xC3\xA9'"},
      {U'\U0001F600', "'\xF0\x9F\x98\x80'"},
      {0xD800, R"('\u{d800}')"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_char(c.in), c.out) << c.out;
}


TEST(TextLower, FullLowerCasing) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"Qwen3-8B", "qwen3-8b"}, Case{"ÀÉÎÕÜ ÑØ", "àéîõü ñø"}, Case{"ΑΒΓ Ωmega", "αβγ ωmega"},
                        Case{"İstanbul", "i\u0307stanbul"}, Case{"ΟΔΟΣ", "οδος"}, Case{"ΟΔΟΣ.", "οδος."},
                        Case{"Σ", "σ"}, Case{"ΣΑ", "σα"}, Case{"ДОМ", "дом"}, Case{"", ""},
                        Case{"\xff", "\uFFFD"}, Case{"@AZ[`az{ 0-9", "@az[`az{ 0-9"}, Case{"QWEN É", "qwen é"}})
    EXPECT_EQ(base::text::to_lowercase(c.in), c.out) << c.in;
}

// The limit itself is accepted and one more is refused. 18446744073709551616 is 2^64, which would
// wrap to 0 in 64 bits and pass a check made only at the end, so overflow has to be caught while
// the digits are added.
TEST(ParseUnsigned, DigitsWithAnOptionalPlusWithinTheLimit) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 10, 0},
      {"+42", 100, 42},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"4294967295", UINT32_MAX, 4294967295u},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"", 10, std::nullopt},
      {"+", 10, std::nullopt},
      {"++1", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1e3", 10000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text, c.max), c.want) << c.text;
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
}

}  // namespace
