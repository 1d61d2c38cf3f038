/*
 * Checks the temperature reader against a small imitation of the kernel's thermal directory, then
 * the host summary that joins those readings with the memory size and two answers from the GPU
 * tool. The files are real ones in a temporary directory, while the GPU tool's output is scripted,
 * so no particular hardware is needed.
 */
#include "agent/bench/thermal.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/fake_host.hpp"
#include "support/fake_process.hpp"
#include "support/paths.hpp"

namespace {

using testsupport::ScriptedRunner;
using testsupport::TempDir;

// A /sys/class/thermal tree: zones with their temp files, and the entries to ignore.
void zones_fixture(const TempDir& root) {
  // Files hold thousandths of a degree, so 52500 reads as 52.5. Zone 10 is expected after zones 2
  // and 3, where sorting the names as text would put it first.
  testsupport::write_file(root / "thermal_zone10/temp", "52500\n");
  testsupport::write_file(root / "thermal_zone2/temp", "45000\n");
  testsupport::write_file(root / "thermal_zone+3/temp", " 30000 ");
  testsupport::write_file(root / "cooling_device0/cur_state", "0\n");
  // The value 99000 marks entries whose names must be rejected: a 99.0 in a result shows which
  // kind of entry slipped through.
  testsupport::write_file(root / "thermal_zone/temp", "99000\n");
  testsupport::write_file(root / "thermal_zonex1/temp", "99000\n");
  // This number is 2 to the power 32, one more than an unsigned 32-bit integer can hold.
  testsupport::write_file(root / "thermal_zone4294967296/temp", "99000\n");
  testsupport::write_file(root / "thermal_zone5/temp", "hot\n");
  // Common number parsers accept "nan" as a floating-point value, so it needs a case apart from
  // plain text such as "hot".
  testsupport::write_file(root / "thermal_zone7/temp", "nan\n");
  std::filesystem::create_directories(root / "thermal_zone6");  // no temp file
}

TEST(Thermal, ZonesByNumberSkippingWhatCannotBeRead) {
  TempDir root;
  zones_fixture(root);
  io::fs::StdFileSystem files;
  EXPECT_EQ(bench::thermal::read_zones(files, root.path()), (std::vector<double>{45.0, 30.0, 52.5}));
  EXPECT_EQ(bench::thermal::read_zones(files, root / "missing"), std::vector<double>{});
}

TEST(Thermal, CollectFillsWhatItCanRead) {
  TempDir root;
  zones_fixture(root);
  testsupport::write_file(root / "meminfo", "MemTotal:  131072000 kB\nMemAvailable: 1 kB\n");
  testsupport::FakeHost host;
  // Lets the host read the temporary tree from disk while its commands stay scripted.
  host.real_files();
  host.runner.on({"nvidia-smi", "-q", "-d", "PERFORMANCE"},
                 ScriptedRunner::ok("Clocks Event Reasons\n    HW Thermal Slowdown : Active\n"));
  host.runner.on({"nvidia-smi", "--query-gpu=clocks.max.sm", "--format=csv,noheader,nounits"},
                 ScriptedRunner::ok("3003\n"));
  auto t = bench::thermal::collect(host, {root.path(), root / "meminfo"});
  EXPECT_EQ(t, (bench::thermal::HostThermal{{45.0, 30.0, 52.5}, true, 3003.0, 131072000}));

  // No thermal tree, no GPU tool, no memory summary: empty and absent, never an error.
  ScriptedRunner none;
  host.use_runner(none);
  EXPECT_EQ(bench::thermal::collect(host, {root / "missing", root / "missing"}), bench::thermal::HostThermal{});
}

}  // namespace
