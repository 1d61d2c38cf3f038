// The driver's reports that the bench host reads, and the host memory summary.
#include <gtest/gtest.h>

#include "core/telemetry/meminfo.hpp"
#include "core/telemetry/nvidia.hpp"
#include "support/fake_process.hpp"
#include "support/paths.hpp"

namespace {

using testsupport::ScriptedRunner;

// The shape of a real performance report, with the three names in different places.
std::string performance_report(const char* sw_thermal, const char* hw_thermal, const char* power_brake) {
  // The placeholders are filled in the order they stand in the report, which differs from the
  // parameter order: sw_thermal comes first in the signature and last in the text. All three are
  // plain C strings, so a mix-up would compile. Any other brace added to this text would have to
  // be doubled for fmt.
  return fmt::format(R"(
==============NVSMI LOG==============

Timestamp                                 : Mon Dec 14 17:00:00 2026
Driver Version                            : 580.95.05
CUDA Version                              : 13.0

Attached GPUs                             : 1
GPU 0000000F:01:00.0
    Performance State                     : P0
    Clocks Event Reasons
        Idle                              : Not Active
        Applications Clocks Setting       : Not Active
        SW Power Cap                      : Not Active
        HW Slowdown                       : Not Active
            HW Thermal Slowdown           : {}
            HW Power Brake Slowdown       : {}
        Sync Boost                        : Not Active
        SW Thermal Slowdown               : {}
        Display Clock Setting             : Not Active
    Clocks Event Reasons Counters
        SW Power Capping                  : 0 us
        SW Thermal Slowdown               : 1234 us
        HW Thermal Slowdown               : 0 us
    Sparse Operation Mode                 : N/A
)",
                     hw_thermal, power_brake, sw_thermal);
}

// The answer has three states: true if one of the three reasons is Active, false if readable
// reasons exist and none is Active, and nullopt if there is nothing readable.
TEST(NvidiaReports, ThermalSlowdown) {
  using telemetry::nvidia::parse_throttle_thermal;
  EXPECT_EQ(parse_throttle_thermal(performance_report("Not Active", "Not Active", "Not Active")), false);
  EXPECT_EQ(parse_throttle_thermal(performance_report("Active", "Not Active", "Not Active")), true);
  EXPECT_EQ(parse_throttle_thermal(performance_report("Not Active", "Active", "Not Active")), true);
  // The power brake counts as well, although it is not a thermal reason by name.
  EXPECT_EQ(parse_throttle_thermal(performance_report("Not Active", "Not Active", "Active")), true);
  // Values other than the two words are skipped; none left means nothing to report.
  EXPECT_EQ(parse_throttle_thermal(performance_report("N/A", "N/A", "N/A")), std::nullopt);
  // The counters section, and lines outside any reasons section, never count.
  EXPECT_EQ(parse_throttle_thermal("Clocks Event Reasons Counters\n  SW Thermal Slowdown : Active\n"), std::nullopt);
  // The same line that counts inside the section is ignored here, because no heading has opened
  // one.
  EXPECT_EQ(parse_throttle_thermal("SW Thermal Slowdown : Active\n"), std::nullopt);
  // A line without a colon ends the section.
  EXPECT_EQ(parse_throttle_thermal("Clocks Event Reasons\nOther\nSW Thermal Slowdown : Active\n"), std::nullopt);
  // A blank line does not close the section, in contrast to the line "Other" just above.
  EXPECT_EQ(parse_throttle_thermal("Clocks Event Reasons\n\nSW Thermal Slowdown : Active\n"), true);
  EXPECT_EQ(parse_throttle_thermal(""), std::nullopt);
}

// Reads the first line alone, trimmed, and keeps it only if it is a finite number above zero. In
// the second case 2405.5 is returned and the 1000 below it is ignored.
TEST(NvidiaReports, MaximumClockOnlyWhenPositive) {
  using telemetry::nvidia::parse_clock_max;
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {{"3003\n", 3003.0},      {" 2405.5 \n1000\n", 2405.5}, {"0\n", std::nullopt},
               {"-5\n", std::nullopt}, {"inf\n", std::nullopt},         {"nan\n", std::nullopt},
               {"[N/A]\n", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_clock_max(c.text), c.want) << c.text;
}

TEST(NvidiaReports, RunAndComputeAppsThroughTheRunner) {
  ScriptedRunner runner;
  // The reply is tied to this exact argument list, so a changed query would no longer get it. The
  // output mixes a CRLF ending, a blank line and padding, all of which must be gone from the
  // result.
  runner.on({"nvidia-smi", "--query-compute-apps=pid,process_name", "--format=csv,noheader"},
            ScriptedRunner::ok("4242, /usr/bin/cor\r\n\n  77, python3  \n"));
  EXPECT_EQ(telemetry::nvidia::compute_apps(runner), (std::vector<std::string>{"4242, /usr/bin/cor", "77, python3"}));
  // The script holds the full command, while run is given only what follows the program name.
  runner.on({"nvidia-smi", "-q"}, ScriptedRunner::exit(9));
  EXPECT_EQ(telemetry::nvidia::run(runner, {"-q"}), std::nullopt);
  // With nothing scripted, the command cannot succeed. run reports that as nullopt, but
  // compute_apps folds it into an empty list, the same answer as for no processes.
  ScriptedRunner missing;
  EXPECT_EQ(telemetry::nvidia::compute_apps(missing), std::vector<std::string>{});
  EXPECT_EQ(telemetry::nvidia::run(missing, {"-q"}), std::nullopt);
}

TEST(Meminfo, FirstMatchingLinesInBytes) {
  using telemetry::meminfo::MemInfo;
  // Used memory is derived as total minus available, in bytes: 1000 kB less 250 kB gives 750 *
  // 1024. Without the available line only the total is known, and without a readable total neither
  // figure is. For a repeated label the first line wins, and a leading plus sign is accepted.
  struct Case {
    const char* text;
    MemInfo want;
  } cases[] = {
      {"MemTotal:       1000 kB\nMemFree: 5 kB\nMemAvailable:    250 kB\n", {1024000, 750 * 1024}},
      {"MemTotal: 1000 kB\n", {1024000, std::nullopt}},
      {"MemTotal: 100 kB\nMemAvailable: 400 kB\n", {102400, 0}},  // floored at 0
      {"MemTotal: 1000 kB\nMemTotal: 5 kB\nMemAvailable: +10 kB\n", {1024000, 990 * 1024}},
      {"MemTotal: many kB\nMemAvailable: 1 kB\n", {}},
      {"MemTotal:\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(telemetry::meminfo::parse(c.text), c.want) << c.text;

  // Goes through the real file system to cover read itself: 2 kB total less 1 kB available leaves
  // 1024 bytes used. A file that does not exist gives an empty result and no error.
  testsupport::TempDir t;
  testsupport::write_file(t / "meminfo", "MemTotal: 2 kB\nMemAvailable: 1 kB\n");
  io::fs::StdFileSystem files;
  EXPECT_EQ(telemetry::meminfo::read(files, t / "meminfo"), (MemInfo{2048, 1024}));
  EXPECT_EQ(telemetry::meminfo::read(files, t / "missing"), MemInfo{});
}

}  // namespace
