// What a bench node says about itself: every source read on a scratch machine (a real git
// checkout, an engine home with its signing key and recipes index, a build cache, scripted
// GPU and disk tools), and what is left when none of them can be read.
#include "agent/bench/nodeinfo.hpp"

#include <sys/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/text.hpp"
#include "host_fixture.hpp"
#include "support/fake_host.hpp"
#include "support/fake_process.hpp"
#include "support/git.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using benchtest::HostFixture;
using fleet::node::Metric;
using msg::bench_node::BenchNodeInfo;
using msg::bench_node::BuiltSha;
using testsupport::ScriptedRunner;
using testsupport::write_file;

// RFC 8032's first test key as DER PKCS#8: its public half and that half's digest prefix.
std::string ed25519_pk8() {
  const unsigned char der[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70,
                               0x04, 0x22, 0x04, 0x20, 0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60,
                               0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69,
                               0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  return std::string(reinterpret_cast<const char*>(der), sizeof der);
}
constexpr const char* kPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kFp = "21fe31dfa154a261";

std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(NodeInfoSigner, OnlyAnEd25519Pkcs8KeyGivesItsPublicHalf) {
  EXPECT_EQ(bench::nodeinfo::signer_of(bytes(ed25519_pk8())), (bench::nodeinfo::Signer{kFp, kPub}));
  std::string x25519 = ed25519_pk8();
  x25519[10] = 0x6e;  // the same key under the key-agreement algorithm's identifier
  std::string cut = ed25519_pk8().substr(0, 20);
  for (const std::string& bad : {std::string(), std::string("not a key"), x25519, cut})
    EXPECT_EQ(bench::nodeinfo::signer_of(bytes(bad)), std::nullopt) << bad.size();
}

TEST(NodeInfoBuilds, ReadableProvenancesNewestFirst) {
  testsupport::TempDir dir;
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  write_file(dir / "build" / a / "provenance.json",
             R"({"sha":")" + a + R"(","binary_sha256":"x1","built_at_s":100,"bytes":7})");
  write_file(dir / "build" / b / "provenance.json", "{not json");
  write_file(dir / "build" / c / "provenance.json",
             R"({"sha":")" + c + R"(","binary_sha256":"x3","built_at_s":300,"bytes":9})");
  stdfs::create_directories(dir / "build" / "no-provenance");
  io::fs::StdFileSystem files;
  EXPECT_EQ(bench::nodeinfo::built_shas(files, dir / "build"),
            (std::vector<BuiltSha>{{benchtest::sha('c'), "x3", 300, 9}, {benchtest::sha('a'), "x1", 100, 7}}));
  EXPECT_TRUE(bench::nodeinfo::built_shas(files, dir / "missing").empty());
}

struct Machine {
  HostFixture fx;
  testsupport::FakeHost host;
  std::vector<fleet::node::NodeDescriptor> listing;

  Machine() {
    host.real_files();
    write_file(fx.tmp / "meminfo", "MemTotal: 1000 kB\nMemAvailable: 900 kB\n");
  }
  bench::nodeinfo::Sources sources() {
    bench::nodeinfo::Sources s;
    s.machine = &host;
    s.listing = [this] { return listing; };
    s.exclusive.meminfo = fx.tmp / "meminfo";
    s.exclusive.self_pid = 1;
    s.thermal.thermal = fx.tmp / "no-thermal";
    s.thermal.meminfo = fx.tmp / "meminfo";
    return s;
  }
  const bench::config::BenchConfig& cfg() const { return fx.host->config(); }
};

TEST(NodeInfo, EverySourceReadFillsItsField) {
  Machine m;
  const auto& cfg = m.cfg();
  // The engine checkout, its remote holding a credential that must not travel.
  write_file(cfg.corvane_repo / "README", "engine\n");
  testsupport::commit_tree(cfg.corvane_repo);
  testsupport::git(
      {"-C", cfg.corvane_repo.string(), "remote", "add", "origin", "https://bot:s3cret@example.invalid/e.git"});
  io::process::StdProcessRunner git;
  auto head = git.run({"git", "-C", cfg.corvane_repo.string(), "rev-parse", "HEAD"});
  ASSERT_TRUE(head.ok());
  write_file(cfg.corvane_repo / ".git/FETCH_HEAD", "");
  const timeval fetched[2] = {{1'700'000'123, 0}, {1'700'000'123, 500'000}};
  ASSERT_EQ(::utimes((cfg.corvane_repo / ".git/FETCH_HEAD").c_str(), fetched), 0);
  write_file(cfg.corvane_home / "identity/ed25519.pk8", ed25519_pk8());
  write_file(cfg.corvane_home / "corvane-recipes/index.json", "{}");
  const std::string a(40, 'a');
  write_file(cfg.cache_dir / "build" / a / "provenance.json",
             R"({"sha":")" + a + R"(","binary_sha256":"x1","built_at_s":100,"bytes":7})");

  // This node in the fleet listing, after another machine.
  fleet::node::NodeDescriptor other{benchtest::node('9'), fleet::DisplayName("other")};
  fleet::node::NodeDescriptor own{m.fx.self, fleet::DisplayName("bench-box"), true};
  own.alerts = {fleet::node::NodeAlert{fleet::node::AlertKind::DiskLow, fleet::node::Severity::Warning, "low"}};
  fleet::node::NodeVitals v;
  v.sm_clock_mhz = Metric::from(2400.0);
  v.sm_clock_healthy_mhz = 2000;
  v.temperature_c = Metric::from(55.0);
  v.memory_total_bytes = Metric::from(128.0);
  v.memory_used_frac = Metric::from(0.25);
  own.vitals = v;
  m.listing = {other, own};

  m.host.runner.on({"nvidia-smi", "--query-gpu=name,driver_version,count", "--format=csv,noheader"},
                   ScriptedRunner::ok("NVIDIA GB10, 580.95, 1\n"));
  m.host.runner.on({"nvidia-smi"},
                   ScriptedRunner::ok("| NVIDIA-SMI 580.95   Driver Version: 580.95   CUDA Version: 13.0 |\n"));
  m.host.runner.on({"df", "-B1", "--output=avail", cfg.cache_dir.string()},
                   ScriptedRunner::ok("    Avail\n" + std::to_string(std::uint64_t{1} << 40) + "\n"));

  // One job running, one waiting.
  const auto running = m.fx.accepted(m.fx.submit("k1"));
  const auto waiting = m.fx.accepted(m.fx.submit("k2"));
  auto claimed = m.fx.host->claim(running);
  ASSERT_TRUE(claimed.has_value());
  claimed->record.state = msg::bench::JobState::Running;
  ASSERT_TRUE(m.fx.host->store().save(claimed->record).ok());

  BenchNodeInfo info = bench::nodeinfo::node_info(*m.fx.host, m.sources());
  EXPECT_EQ(info.node, m.fx.self);
  EXPECT_EQ(info.name.str(), "bench-box");
  EXPECT_EQ(info.agent_version, "0.1.1");
  EXPECT_EQ(info.peer_version_max, 3u);
  EXPECT_TRUE(info.bench_enabled);
  EXPECT_EQ(info.disabled_reason, std::nullopt);
  ASSERT_TRUE(info.gpu.has_value());
  EXPECT_EQ(info.gpu->name, "NVIDIA GB10");
  EXPECT_EQ(info.gpu->driver_version, "580.95");
  EXPECT_EQ(info.gpu->count, 1u);
  EXPECT_EQ(info.gpu->cuda_version, "13.0");
  EXPECT_EQ(info.gpu->sm_clock_mhz, Metric::from(2400.0));
  EXPECT_EQ(info.gpu->sm_clock_healthy_mhz, 2000u);
  EXPECT_EQ(info.gpu->temperature_c, Metric::from(55.0));
  EXPECT_EQ(info.gpu->memory_total_bytes, Metric::from(128.0));
  EXPECT_EQ(info.gpu->memory_used_frac, Metric::from(0.25));
  EXPECT_TRUE(info.gpu->memory_is_unified);
  ASSERT_TRUE(info.thermal.has_value());
  EXPECT_EQ(info.thermal->mem_total_kb, 1000u);
  EXPECT_EQ(info.alerts, own.alerts);
  EXPECT_EQ(info.hardware_class, "box-a");
  ASSERT_TRUE(info.corvane_repo.has_value());
  EXPECT_EQ(info.corvane_repo->path, cfg.corvane_repo.string());
  EXPECT_EQ(info.corvane_repo->remote_name, "origin");
  EXPECT_EQ(info.corvane_repo->remote_url, "https://example.invalid/e.git");
  ASSERT_TRUE(info.corvane_repo->head_sha.has_value());
  EXPECT_EQ(info.corvane_repo->head_sha->str(), std::string(base::text::trim(head->stdout)));
  EXPECT_EQ(info.corvane_repo->fetched_at_s, 1'700'000'123u);
  EXPECT_EQ(info.corvane_home, cfg.corvane_home.string());
  EXPECT_EQ(info.signer_fp, kFp);
  EXPECT_EQ(info.signer_pubkey_hex, kPub);
  EXPECT_TRUE(info.recipes_synced);
  EXPECT_EQ(info.built_shas, (std::vector<BuiltSha>{{benchtest::sha('a'), "x1", 100, 7}}));
  EXPECT_TRUE(info.busy);
  EXPECT_EQ(info.busy_reason, "job " + running.str() + " is running");
  ASSERT_TRUE(info.running_job.has_value());
  EXPECT_EQ(info.running_job->job, running);
  EXPECT_EQ(info.queued, 1u);
  EXPECT_EQ(info.queue_depth, cfg.queue_depth);
  EXPECT_EQ(info.disk_free_bytes, Metric::from(static_cast<double>(std::uint64_t{1} << 40)));
  EXPECT_EQ(info.min_free_disk_bytes, cfg.min_free_disk_bytes);
  EXPECT_EQ(info.min_free_fraction, cfg.min_free_fraction);
  EXPECT_EQ(info.host_free_fraction, Metric::from(0.9));
  EXPECT_EQ(info.max_run_s, cfg.max_run_s);
  (void)waiting;
}

TEST(NodeInfo, SourcesThatCannotBeReadLeaveTheirFieldsEmpty) {
  Machine m;
  // Not a repository, no engine home, no build cache, no GPU or disk tool, no own entry; a
  // running job whose record is gone.
  m.fx.host->set_running(benchtest::job_id("jb-1-gone"));
  m.host.runner.on({"nvidia-smi", "--query-gpu=name,driver_version,count", "--format=csv,noheader"},
                   ScriptedRunner::ok("\n"));
  BenchNodeInfo info = bench::nodeinfo::node_info(*m.fx.host, m.sources());
  EXPECT_EQ(info.name.str(), "unknown");
  EXPECT_TRUE(info.alerts.empty());
  EXPECT_EQ(info.gpu, std::nullopt);
  ASSERT_TRUE(info.corvane_repo.has_value());
  EXPECT_EQ(info.corvane_repo->remote_url, "");
  EXPECT_EQ(info.corvane_repo->head_sha, std::nullopt);
  EXPECT_EQ(info.corvane_repo->fetched_at_s, std::nullopt);
  EXPECT_EQ(info.signer_fp, std::nullopt);
  EXPECT_EQ(info.signer_pubkey_hex, std::nullopt);
  EXPECT_FALSE(info.recipes_synced);
  EXPECT_TRUE(info.built_shas.empty());
  EXPECT_EQ(info.running_job, std::nullopt);
  EXPECT_EQ(info.queued, 0u);
  // The running mark and the unknown free space both keep it busy, in the verdicts' order.
  EXPECT_TRUE(info.busy);
  EXPECT_EQ(info.busy_reason, "job jb-1-gone is running; 0 MiB free on the cache, 20480 MiB needed");
  EXPECT_EQ(info.disk_free_bytes, Metric{});
}

TEST(NodeInfo, ADisabledNodeSaysWhyAndNothingElse) {
  const auto id = benchtest::node('4');
  BenchNodeInfo info = bench::nodeinfo::disabled(id, fleet::DisplayName("box"), "no bench.yaml here");
  BenchNodeInfo want{id, fleet::DisplayName("box")};
  want.agent_version = "0.1.1";
  want.peer_version_max = 3;
  want.bench_enabled = false;
  want.disabled_reason = "no bench.yaml here";
  EXPECT_EQ(info, want);
  EXPECT_EQ(info.disk_free_bytes, Metric{});
  EXPECT_EQ(info.host_free_fraction, Metric{});
}

}  // namespace
