/*
 * Pins the exact text that doubles are written as, and which words are read back as doubles. Each
 * test walks a table: one sends every value through three formatters, one rounds to a given number
 * of decimals, and one parses, with an empty optional for a refused word.
 */
#include "base/floats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace base::floats;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  double in;
  std::string json, debug, display;
};

TEST(Floats, JsonDebugAndDisplayForms) {
  // The digits are the fewest that read back as the same double, padded with zeros where display
  // needs them: 2^63 shows as 9223372036854776000, not ...5808. The forms part at the ends of the
  // range. At 1e-5 only debug uses an exponent, at 1e-6 JSON does too, and display writes the
  // zeros out. JSON has no NaN or infinity, hence null.
  const std::vector<Case> cases = {
      {0.0, "0.0", "0.0", "0"},
      {-0.0, "-0.0", "-0.0", "-0"},
      {1.0, "1.0", "1.0", "1"},
      {2.0, "2.0", "2.0", "2"},
      {-3.0, "-3.0", "-3.0", "-3"},
      {0.85, "0.85", "0.85", "0.85"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {123.456, "123.456", "123.456", "123.456"},
      {1e-4, "0.0001", "0.0001", "0.0001"},
      {1e-5, "0.00001", "1e-5", "0.00001"},
      {1.5e-5, "0.000015", "1.5e-5", "0.000015"},
      {1e-6, "1e-6", "1e-6", "0.000001"},
      {1.5e-7, "1.5e-7", "1.5e-7", "0.00000015"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998.0", "9999999999999998"},
      {1e16, "1e+16", "1e16", "10000000000000000"},
      {1.5e16, "1.5e+16", "1.5e16", "15000000000000000"},
      {-2.5e20, "-2.5e+20", "-2.5e20", "-250000000000000000000"},
      {9223372036854775808.0, "9.223372036854776e+18", "9.223372036854776e18",
       "9223372036854776000"},
      {5e-324, "5e-324", "5e-324",
       "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e308",
       "17976931348623157" + std::string(292, '0')},
      {kNaN, "null", "NaN", "NaN"},
      {kInf, "null", "inf", "inf"},
      {-kInf, "null", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(c.in), c.json) << c.json;
    EXPECT_EQ(debug(c.in), c.debug) << c.debug;
    EXPECT_EQ(display(c.in), c.display) << c.display;
  }
}

TEST(Floats, FixedRoundsExactHalvesToEven) {
  struct FixedCase {
    double in;
    int decimals;
    std::string out;
  };
  // Only a half that is exact in binary is a tie: 0.375 * 100 is 37.5 and goes to 38, while 2.5
  // goes down to 2. A negative value that rounds to zero keeps its sign, so -0.4 gives "-0".
  const std::vector<FixedCase> cases = {
      {0.125 * 100, 0, "12"},
      {0.375 * 100, 0, "38"},
      {0.12 * 100, 0, "12"},
      {0.85 * 100, 0, "85"},
      {0.5, 0, "0"},
      {1.5, 0, "2"},
      {2.5, 0, "2"},
      {-0.4, 0, "-0"},
      {20.0, 0, "20"},
      {0.25, 1, "0.2"},
      {0.35, 1, "0.3"},  // the binary value is just below 0.35
      {21.96875, 1, "22.0"},
      {1e16, 1, "10000000000000000.0"},
      {kNaN, 1, "NaN"},
      {-kInf, 0, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.in, c.decimals), c.out) << c.out;
}

TEST(Floats, ReadTakesTheWholeWordLeniently) {
  // A number out of range is still a number: 1e999 reads as infinity and 1e-999 as zero. A second
  // sign, a space or a trailing letter refuses the whole word.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"0.5", 0.5},       {"+2", 2.0},          {"-1e3", -1000.0},   {"1E-2", 0.01},
      {"+Inf", kInf},     {"-infinity", -kInf}, {"1e999", kInf},     {"-1e999", -kInf},
      {"1e-999", 0.0},    {"", std::nullopt},   {"+", std::nullopt}, {"+-1", std::nullopt},
      {"++1", std::nullopt}, {"1x", std::nullopt}, {" 1", std::nullopt}, {"nan(1)", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(read(in), want) << in;
  // NaN is unequal to itself, so the table's comparison could not check it.
  auto nan = read("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
