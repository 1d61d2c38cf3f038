/*
 * Checks how the output of nvidia-smi becomes device figures, from single cells up to a full
 * sample. A scripted runner answers the command that argv() builds, and parse turns the first
 * device line into a reading whose fields stay empty when a cell is unusable. probe has to come
 * first: it records in DeviceCaps which figures the machine offers, and sample_device then fills
 * in those alone. Memory comes from the device where it reports its own, and otherwise from the
 * host summary, which an in-memory file system supplies here.
 */
#include "core/telemetry.hpp"

#include <gtest/gtest.h>

#include "core/telemetry/nvidia.hpp"
#include "support/fake_fs.hpp"
#include "support/fake_process.hpp"

namespace {

using telemetry::nvidia::GpuReading;
using testsupport::ScriptedRunner;

// Cells are trimmed and compared without regard to case.
TEST(Nvidia, PlaceholdersInAnyCase) {
  for (const char* cell : {"", "  ", "N/A", "n/a", " [N/A] ", "[Not Supported]", "[NOT SUPPORTED]",
                           "[Unknown Error]", "[insufficient permissions]"})
    EXPECT_TRUE(telemetry::nvidia::is_unavailable(cell)) << cell;
  // The whole cell must match a known placeholder: a missing slash, a missing closing bracket or
  // missing brackets around "Not Supported" leave it an ordinary value.
  for (const char* cell : {"0", "NA", "[N/A", "Not Supported"})
    EXPECT_FALSE(telemetry::nvidia::is_unavailable(cell)) << cell;
}

// Cells are taken by position: name, total and used memory, utilisation, clock, temperature,
// power. Units are dropped, and the clock is cut to a whole number, so 2405.9 becomes 2405.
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
  // The line ends after five cells, so temperature and power stay empty while the earlier cells
  // are still used. One bad cell does not spoil its neighbours.
  GpuReading r = telemetry::nvidia::parse("H100, 81559 MiB, 0.5 MiB, x %, -3 MHz");
  EXPECT_EQ(r.memory_total_bytes, 81559ull * 1024 * 1024);
  // The fraction survives until after scaling: 0.5 MiB is 524288 bytes, not zero.
  EXPECT_EQ(r.memory_used_bytes, 512ull * 1024);
  EXPECT_EQ(r.utilization_pct, std::nullopt);
  EXPECT_EQ(r.sm_clock_mhz, 0u);  // negative saturates
  EXPECT_EQ(r.temperature_c, std::nullopt);
  EXPECT_EQ(r.power_w, std::nullopt);

  EXPECT_EQ(telemetry::nvidia::parse(""), GpuReading{});
  // Too large for 32 bits, so it is clamped to the largest value and does not wrap round.
  EXPECT_EQ(telemetry::nvidia::parse("a,1,1,1,99999999999 MHz").sm_clock_mhz, 4294967295u);
}

TEST(Accelerator, NameFromTheFirstLineOnlyWhenTheQuerySucceeds) {
  const auto query = telemetry::nvidia::argv();
  ASSERT_EQ(query.size(), 3u);
  EXPECT_EQ(query[0], "nvidia-smi");

  ScriptedRunner two;
  // The second device has a usable name, which must be ignored.
  two.on(query, ScriptedRunner::ok("NVIDIA GB10, [N/A], [N/A], 0 %, 208 MHz, 35, 4.1 W\nOther, 1, 1, 1, 1, 1, 1\n"));
  EXPECT_EQ(telemetry::accelerator_name(two), "NVIDIA GB10");
  // Exactly one command was run, so asking for the name costs a single query.
  EXPECT_EQ(two.argvs(), std::vector<std::vector<std::string>>{query});

  struct Case {
    ScriptedRunner::Reply reply;
    const char* why;
  };
  // A failed command and a successful one without a usable name give the same answer, nullopt.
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

// Device lines as `nvidia-smi --query-gpu=... --format=csv,noheader` prints them on a
// discrete card and on a unified-memory machine.
constexpr const char* kDiscrete = "NVIDIA H100 80GB HBM3, 81559 MiB, 1024 MiB, 35 %, 1980 MHz, 45, 120.50 W\n";
constexpr const char* kUnified = "NVIDIA GB10, [N/A], [N/A], 96 %, 2418 MHz, 62, 38.19 W\n";
// Used memory follows as 127535400 - 100000000 = 27535400 kB, the figure expected from the unified
// machine.
constexpr const char* kMeminfo = "MemTotal:       127535400 kB\nMemFree:  1 kB\nMemAvailable:   100000000 kB\n";

TEST(Nvidia, NumbersThatAreNotFiniteAreNoReading) {
  GpuReading r = telemetry::nvidia::parse("X, inf MiB, nan MiB, NaN %, inf MHz, -inf, 1e999 W");
  EXPECT_EQ(r.name, "X");
  // Comparing whole readings proves that every field except the name stayed empty. 1e999 is
  // included because it overflows a double.
  EXPECT_EQ(r, (GpuReading{.name = "X"}));
}

TEST(Nvidia, IdentityAndCudaVersion) {
  using telemetry::nvidia::GpuIdentity;
  EXPECT_EQ(telemetry::nvidia::parse_identity("NVIDIA GB10, 580.95.05, 1\nNVIDIA GB10, 580.95.05, 1\n"),
            (GpuIdentity{"NVIDIA GB10", "580.95.05", 1}));
  // Padding and a plus sign are tolerated. In the next check an unreadable count falls back to 1,
  // but a line lacking the third cell altogether is refused.
  EXPECT_EQ(telemetry::nvidia::parse_identity(" H100 , 550.1 , +8 "), (GpuIdentity{"H100", "550.1", 8}));
  EXPECT_EQ(telemetry::nvidia::parse_identity("H100, 550.1, [N/A]"), (GpuIdentity{"H100", "550.1", 1}));
  EXPECT_EQ(telemetry::nvidia::parse_identity("H100, 550.1"), std::nullopt);
  EXPECT_EQ(telemetry::nvidia::parse_identity(""), std::nullopt);

  // The version is the word after the label, so the padding and the table border are left out.
  EXPECT_EQ(telemetry::nvidia::parse_cuda_version(
                "| NVIDIA-SMI 580.95.05    Driver Version: 580.95.05    CUDA Version: 13.0     |\n"),
            "13.0");
  EXPECT_EQ(telemetry::nvidia::parse_cuda_version("CUDA Version:   \n"), std::nullopt);
  EXPECT_EQ(telemetry::nvidia::parse_cuda_version("no such line"), std::nullopt);
}

TEST(DeviceSample, DiscreteCardsReportTheirOwnMemoryUnifiedOnesTheHosts) {
  testsupport::MemoryFileSystem files;
  files.put("/proc/meminfo", kMeminfo);
  const auto query = telemetry::nvidia::argv();

  ScriptedRunner discrete;
  discrete.on(query, ScriptedRunner::ok(kDiscrete));
  telemetry::DeviceCaps caps = telemetry::probe(discrete, "/");  // any existing path stands for the summary
  EXPECT_TRUE(caps.memory && caps.utilization && caps.sm_clock && caps.temperature && caps.power);
  // The reading wins over the host summary, even though the file system passed in holds one.
  // Shifting by 20 turns MiB into bytes.
  telemetry::DeviceSample d = telemetry::sample_device(discrete, caps, files);
  EXPECT_EQ(d, (telemetry::DeviceSample{35.0, 45.0, 120.5, 81559ull << 20, 1024ull << 20, 1980u}));

  ScriptedRunner unified;
  unified.on(query, ScriptedRunner::ok(kUnified));
  caps = telemetry::probe(unified, "/");
  // Both memory cells are placeholders, so the probe records no device memory, and sampling takes
  // the host's figures instead.
  EXPECT_FALSE(caps.memory);
  EXPECT_TRUE(caps.meminfo);
  EXPECT_EQ(caps.sm_clock_healthy_mhz, 1500u);
  telemetry::DeviceSample u = telemetry::sample_device(unified, caps, files);
  EXPECT_EQ(u, (telemetry::DeviceSample{96.0, 62.0, 38.19, 127535400ull * 1024, 27535400ull * 1024, 2418u}));

  // Figures the probe did not find are never sampled, even when a later query has them.
  telemetry::DeviceCaps none;
  EXPECT_EQ(telemetry::sample_device(discrete, none, files), telemetry::DeviceSample{});
  // A driver that stops answering leaves the device figures absent; the host summary remains.
  ScriptedRunner gone;
  gone.on(query, ScriptedRunner::exit(9, "NVIDIA-SMI has failed"));
  // Utilisation is claimed here so that the sample has a device figure to lose when the command
  // fails.
  caps = telemetry::DeviceCaps{.utilization = true, .meminfo = true};
  EXPECT_EQ(telemetry::sample_device(gone, caps, files),
            (telemetry::DeviceSample{.memory_total_bytes = 127535400ull * 1024,
                                     .memory_used_bytes = 27535400ull * 1024}));
  // Without nvidia-smi the probe finds nothing, the memory summary included.
  ScriptedRunner missing;
  missing.on(query, ScriptedRunner::not_found());
  EXPECT_EQ(telemetry::probe(missing, "/"), telemetry::DeviceCaps{});
}

}  // namespace
