// The engine's server program of a commit: a verified earlier build from the commit's
// build directory, or a fresh one by the checkout's build tool, kept there with its
// provenance.
#include "agent/bench/ports_std.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "agent/bench/child.hpp"
#include "agent/bench/job.hpp"
#include "core/io/fs.hpp"
#include "core/io/spawn.hpp"
#include "protocol/json/codec.hpp"

namespace bench::ports_std {

namespace stdfs = std::filesystem;

namespace {

constexpr auto kBuildPoll = std::chrono::milliseconds(500);
constexpr auto kStopPoll = std::chrono::milliseconds(100);

}  // namespace

base::Error build_exceeded_error(std::chrono::seconds limit) {
  return base::Error::format("build exceeded {}s", limit.count());
}

base::Error copy_into_cache_error(const stdfs::path& source, base::Error cause) {
  return std::move(cause).context(fmt::format("copying {} into the cache", source.string()));
}

base::Result<CachedBinary> StdPorts::cached_binary(const Sha& sha) {
  stdfs::path dir = build_dir(sha);
  stdfs::path bin = dir / "cor";
  std::error_code ec;
  (void)stdfs::status(bin, ec);
  if (ec) return CachedBinary{CacheMiss{CacheMiss::NoBuild{}}};
  io::fs::StdFileSystem files;
  auto text = files.read_to_string(dir / "provenance.json");
  if (!text) return CachedBinary{CacheMiss{CacheMiss::NoProvenance{}}};
  auto prov = json::from_text<Provenance>(*text);
  if (!prov) return CachedBinary{CacheMiss{CacheMiss::NoProvenance{}}};
  if (prov->sha != sha) return CachedBinary{CacheMiss{CacheMiss::OtherSha{prov->sha.short_form()}}};
  auto digest = sha256_file(bin);
  if (!digest) return base::fail(std::move(digest).error());
  if (digest->first != prov->binary_sha256) return CachedBinary{CacheMiss{CacheMiss::HashMismatch{}}};
  return CachedBinary{CacheHit{bin, std::move(digest->first)}};
}

base::Result<Built> StdPorts::build(const Sha& sha, const stdfs::path& worktree,
                                    const ports::CancelFlag& cancel) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::error_code ec;
  stdfs::create_directories(config_.cache_dir / "target", ec);
  if (ec) return base::fail(io::fs::os_error(ec));
  stdfs::path dir = build_dir(sha);
  stdfs::create_directories(dir, ec);
  if (ec) return base::fail(io::fs::os_error(ec));
  stdfs::path log = dir / "build.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(io::fs::os_error(errno));
  io::spawn::Spec spec{{"cargo", "build", "--release", "--bin", "cor"}, config_.child_env(agent_), worktree, fd};
  auto child = io::spawn::start(spec);
  ::close(fd);
  if (!child) return base::fail(std::move(child).error().context("spawning cargo"));
  auto pid = static_cast<std::uint32_t>(child->pid);

  for (;;) {
    auto ended = io::spawn::try_wait(*child);
    if (!ended) return base::fail(std::move(ended).error());
    if (*ended) {
      if ((*ended)->success()) break;
      return base::fail(base::Error::format("cargo build failed (see {})", log.string()));
    }
    if (cancel.load()) {
      // A build tool that ignores TERM must not hold the runner for ever.
      child::kill_group(pid, "-TERM");
      const auto stopped = Clock::now();
      for (;;) {
        auto gone = io::spawn::try_wait(*child);
        if (!gone || *gone) break;
        if (Clock::now() - stopped > grace_) {
          child::kill_group(pid, "-KILL");
          (void)io::spawn::wait(*child);
          break;
        }
        std::this_thread::sleep_for(kStopPoll);
      }
      return base::fail(base::Error("build cancelled"));
    }
    if (Clock::now() - start > std::chrono::seconds(config_.build_timeout_s)) {
      child::kill_group(pid, "-KILL");
      (void)io::spawn::wait(*child);
      return base::fail(build_exceeded_error(std::chrono::seconds(config_.build_timeout_s)));
    }
    std::this_thread::sleep_for(kBuildPoll);
  }

  stdfs::path built = config_.cache_dir / "target" / "release" / "cor";
  stdfs::copy_file(built, dir / "cor", stdfs::copy_options::overwrite_existing, ec);
  if (ec) return base::fail(copy_into_cache_error(built, io::fs::os_error(ec)));
  auto digest = sha256_file(dir / "cor");
  if (!digest) return base::fail(std::move(digest).error());
  Provenance p{sha, digest->first, now_ms() / 1000, digest->second};
  if (auto w = bench::job::write_atomic(dir / "provenance.json", to_file_text(p)); !w) return base::fail(std::move(w).error());
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  return Built{dir / "cor", std::move(digest->first), static_cast<std::uint64_t>(secs)};
}

}  // namespace bench::ports_std
