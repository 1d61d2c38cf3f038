/*
 * Settles where the node's state lives and tests whether that place is usable, turning each
 * obstacle into a text that says how to get past it. config_dir yields the path or an error, and
 * the other two operations take such a path. ensure_config_dir and config_dir_problem share the
 * type, owner and mode checks, and their wording, so they refuse those cases alike. Only
 * ensure_config_dir changes the disk: it creates a missing directory and tries a real write in an
 * existing one.
 */
#include "core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "core/io/fs.hpp"
#include "core/platform.hpp"

namespace config {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kProbeName = ".corvanectl-write-probe";

constexpr const char* kElsewhere =
    "    corvanectl agent run --config-dir ~/.corvanectl\n"
    "Do not use XDG_CONFIG_HOME for this: it moves agent.key too, so the node gets a new identity and loses "
    "every peer it had paired.";

// The caller's uid is passed twice, once for the sentence and once for the command: owner 0 and
// caller 1000 give "uid 0", "uid 1000" and `sudo chown -R 1000`.
std::string ownership_text(const stdfs::path& dir, uid_t owner, uid_t me) {
  return fmt::format(
      "{0} is owned by uid {1} but this process is uid {2}.\n"
      "This usually means it was first created by a different user \u2014 `sudo corvanectl \u2026`, or a service "
      "running as root.\n"
      "Either take it back:\n"
      "    sudo chown -R {3} {0}\n"
      "or keep this node's state somewhere else:\n"
      "{4}",
      dir.string(), owner, me, me, kElsewhere);
}

std::string permission_text(const stdfs::path& dir, mode_t mode) {
  // The mask drops the file type bits, so a st_mode of 040555 is shown as 0555, the form chmod
  // takes.
  return fmt::format("{0} is yours but not writable (mode {1:04o}).\nRestore it with:\n    chmod u+rwx {0}",
                     dir.string(), static_cast<unsigned>(mode & 07777));
}

std::string not_directory_text(const stdfs::path& dir) {
  return fmt::format("{} exists but is not a directory", dir.string());
}

// The ownership and permission questions both operations ask of an existing directory.
std::optional<std::string> owner_problem(const stdfs::path& dir, const struct stat& st) {
  uid_t me = getuid();
  // Ownership comes before the mode because the chmod advice works only for the owner. The test is
  // plain inequality, so root is refused on another user's directory too.
  if (st.st_uid != me) return ownership_text(dir, st.st_uid, me);
  if ((st.st_mode & S_IWUSR) == 0) return permission_text(dir, st.st_mode);
  return std::nullopt;
}

}  // namespace

ConfigDir config_dir(const io::env::Environment& env) {
  if (auto v = env.text(kConfigDirVariable); v && !base::text::trim(*v).empty()) return stdfs::path(*v);
  auto base = platform::config_base(env);
  if (!base) {
    return base::fail(std::move(base).error().context(fmt::format(
        "{} is not set either, so there is nowhere to keep this node's identity", kConfigDirVariable)));
  }
  return *base / "corvanectl";
}

std::string creating_dir_failed_text(const stdfs::path& dir) {
  // "a/b/" names the directory b as "a/b" does.
  stdfs::path trimmed = dir.has_relative_path() && dir.filename().empty() ? dir.parent_path() : dir;
  // For "/srv/a/b/" the trimmed path gives the parent "/srv/a"; untrimmed it would give
  // "/srv/a/b", the directory itself. The root has no relative part and stands as its own parent.
  stdfs::path parent = trimmed.has_relative_path() ? trimmed.parent_path() : dir;
  return fmt::format(
      "creating {}. Its parent {} is not writable by this user.\n"
      "Either make it writable, or keep this node's state somewhere else:\n"
      "{}",
      dir.string(), parent.string(), kElsewhere);
}

base::Status ensure_config_dir(const stdfs::path& dir) {
  struct stat st;
  // Any stat failure leads to creation, not just a missing path; if the cause is something else,
  // create_directories reports it through the error code instead of throwing.
  if (::stat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return base::fail(io::fs::os_error(ec).context(creating_dir_failed_text(dir)));
    // Freshly made by this user with the usual mask: nothing more to ask of it.
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return base::fail(base::Error(not_directory_text(dir)));
  if (::stat(dir.c_str(), &st) != 0) {
    return base::fail(io::fs::os_error(errno).context(fmt::format("inspecting {}", dir.string())));
  }
  if (auto problem = owner_problem(dir, st)) return base::fail(base::Error(*problem));
  // Ownership and mode bits pass, yet access lists or a read-only mount can still refuse.
  stdfs::path probe = dir / kProbeName;
  // A probe left by an earlier run is simply truncated, since O_EXCL is not asked for. O_NOFOLLOW
  // makes a symbolic link at that name fail the open, so the truncation cannot reach the link's
  // target.
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return base::fail(
        io::fs::os_error(errno).context(fmt::format("{} is not writable by this user", dir.string())));
  }
  close(fd);
  (void)unlink(probe.c_str());
  return {};
}

// An empty result also covers a path that stat cannot reach, and a directory whose writes fail for
// reasons beyond owner and mode.
std::optional<std::string> config_dir_problem(const stdfs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode)) return not_directory_text(dir);
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return owner_problem(dir, st);
}

}  // namespace config
