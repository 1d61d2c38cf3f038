#include "core/telemetry.hpp"

#include <gtest/gtest.h>

#include "core/telemetry/nvidia.hpp"
#include "support/fake_process.hpp"

namespace {

using telemetry::nvidia::GpuReading;
using testsupport::ScriptedRunner;

TEST(Nvidia, PlaceholdersInAnyCase) {
  for (const char* cell : {"", "  ", "N/A", "n/a", " [N/A] ", "[Not Supported]", "[NOT SUPPORTED]",
                           "[Unknown Error]", "[insufficient permissions]"})
    EXPECT_TRUE(telemetry::nvidia::is_unavailable(cell)) << cell;
  for (const char* cell : {"0", "NA", "[N/A", "Not Supported"})
    EXPECT_FALSE(telemetry::nvidia::is_unavailable(cell)) << cell;
}

TEST(Nvidia, DeviceLineWithUnitsAndMissingMemory) {
  GpuReading r = telemetry::nvidia::parse(" NVIDIA GB10 , [N/A], [N/A], 7 %, 2405.9 MHz, 41, 12.50 W");
  EXPECT_EQ(r.name, "NVIDIA GB10");
  EXPECT_EQ(r.memory_total_bytes, std::nullopt);
  EXPECT_EQ(r.memory_used_bytes, std::nullopt);
  EXPECT_EQ(r.utilization_pct, 7.0);
  EXPECT_EQ(r.sm_clock_mhz, 2405u);
  EXPECT_EQ(r.temperature_c, 41.0);
  EXPECT_EQ(r.power_w, 12.5);
}

TEST(Nvidia, DeviceLineMemoryShortLinesAndBadNumbers) {
  GpuReading r = telemetry::nvidia::parse("H100, 81559 MiB, 0.5 MiB, x %, -3 MHz");
  EXPECT_EQ(r.memory_total_bytes, 81559ull * 1024 * 1024);
  EXPECT_EQ(r.memory_used_bytes, 512ull * 1024);
  EXPECT_EQ(r.utilization_pct, std::nullopt);
  EXPECT_EQ(r.sm_clock_mhz, 0u);  // negative saturates
  EXPECT_EQ(r.temperature_c, std::nullopt);
  EXPECT_EQ(r.power_w, std::nullopt);

  EXPECT_EQ(telemetry::nvidia::parse(""), GpuReading{});
  EXPECT_EQ(telemetry::nvidia::parse("a,1,1,1,99999999999 MHz").sm_clock_mhz, 4294967295u);
}

TEST(Accelerator, NameFromTheFirstLineOnlyWhenTheQuerySucceeds) {
  const auto query = telemetry::nvidia::argv();
  ASSERT_EQ(query.size(), 3u);
  EXPECT_EQ(query[0], "nvidia-smi");

  ScriptedRunner two;
  two.on(query, ScriptedRunner::ok("NVIDIA GB10, [N/A], [N/A], 0 %, 208 MHz, 35, 4.1 W\nOther, 1, 1, 1, 1, 1, 1\n"));
  EXPECT_EQ(telemetry::accelerator_name(two), "NVIDIA GB10");
  EXPECT_EQ(two.argvs(), std::vector<std::vector<std::string>>{query});

  struct Case {
    ScriptedRunner::Reply reply;
    const char* why;
  };
  for (const Case& c : {Case{ScriptedRunner::not_found(), "missing"},
                        Case{ScriptedRunner::exit(9, "NVIDIA-SMI has failed"), "failing driver"},
                        Case{ScriptedRunner::ok(""), "no device"},
                        Case{ScriptedRunner::ok("[N/A], 1 MiB\n"), "placeholder name"},
                        Case{ScriptedRunner::ok("   , 1 MiB\n"), "blank name"}}) {
    ScriptedRunner r;
    r.on(query, c.reply);
    EXPECT_EQ(telemetry::accelerator_name(r), std::nullopt) << c.why;
  }
}

}  // namespace
