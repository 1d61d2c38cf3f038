/*
 * Answers questions about the host by combining captured environment variables with system calls,
 * falling back where an answer is missing. Directory lookups share one reading of HOME and its
 * error. The host name, free space and program search report a missing answer as a fallback or an
 * empty optional, whereas directory and redirection failures carry an error with context.
 */
#include "core/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/text.hpp"
#include "core/io/fs.hpp"

namespace platform {

namespace stdfs = std::filesystem;

namespace {

base::Result<std::string> home_text(const io::env::Environment& env) {
  auto home = env.text("HOME");
  if (!home) {
    return base::fail(std::move(home).error().context("HOME is not set, so there is nowhere to keep this node's state"));
  }
  return std::move(home).value();
}

// A set, UTF-8, non-blank variable as it is; otherwise HOME joined with the suffix.
base::Result<stdfs::path> xdg_base(const io::env::Environment& env, const char* variable, const char* suffix) {
  if (auto v = env.text(variable); v && !base::text::trim(*v).empty()) return stdfs::path(*v);
  // HOME is read only on this path, so a usable XDG variable is enough even when HOME is unset.
  std::string home = BASE_TRY(home_text(env));
  return stdfs::path(home) / suffix;
}

}  // namespace

base::Result<stdfs::path> home_dir(const io::env::Environment& env) {
  std::string home = BASE_TRY(home_text(env));
  return stdfs::path(home);
}

base::Result<std::string> home_string(const io::env::Environment& env) { return home_text(env); }

base::Result<stdfs::path> config_base(const io::env::Environment& env) {
  return xdg_base(env, "XDG_CONFIG_HOME", ".config");
}

base::Result<stdfs::path> cache_base(const io::env::Environment& env) {
  return xdg_base(env, "XDG_CACHE_HOME", ".cache");
}

std::string hostname_or(const io::env::Environment& env, std::string_view fallback) {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf) == 0) {
    // POSIX does not promise a terminator when the name is cut to fit the buffer.
    buf[sizeof buf - 1] = '\0';
    std::string name(buf);
    if (base::text::is_valid_utf8(name)) {
      std::string_view trimmed = base::text::trim(name);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  if (auto v = env.text("HOSTNAME"); v && !v->empty()) return *v;
  return std::string(fallback);
}

std::optional<std::uint64_t> free_bytes(const stdfs::path& path) {
  stdfs::path current = path;
  struct stat st;
  // Any failed `stat` moves one level up: for /a/b/c with only /a present, /a is measured. The
  // climb ends at the root, which is its own parent, or at the empty path once a relative one runs
  // out.
  while (::stat(current.c_str(), &st) != 0) {
    stdfs::path parent = current.parent_path();
    if (current.empty() || parent == current) return std::nullopt;
    current = parent;
  }
  if (current.empty()) return std::nullopt;
  struct statvfs vfs;
  if (statvfs(current.c_str(), &vfs) != 0) return std::nullopt;
  std::uint64_t avail = vfs.f_bavail, frag = vfs.f_frsize;
  // Dividing first detects a product that would overflow 64 bits; such a size counts as
  // unmeasurable.
  if (frag != 0 && avail > std::numeric_limits<std::uint64_t>::max() / frag) return std::nullopt;
  return avail * frag;
}

std::optional<PosixUser> posix_user() { return PosixUser{getuid(), getgid()}; }

bool is_executable(const stdfs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // Directories usually carry execute bits too, so the file type must be checked as well. The bits
  // may belong to owner, group or others.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<stdfs::path> which(const io::env::Environment& env, std::string_view name) {
  std::optional<std::string> raw = env.raw("PATH");
  if (!raw) return std::nullopt;
  std::string_view rest(*raw);
  while (true) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) {
      // Joining with an absolute `name` discards the entry, so that path is then tested as it
      // stands.
      stdfs::path candidate = stdfs::path(entry) / name;
      if (is_executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

base::Status redirect_stdio(const stdfs::path& path) {
  stdfs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    stdfs::create_directories(parent, ec);
    if (ec) return base::fail(io::fs::os_error(ec).context(fmt::format("creating {}", parent.string())));
  }
  // Append mode sends each write to the current end of the file. Close-on-exec applies to this
  // descriptor only: the copies `dup2` makes lack the flag, so child programs inherit the
  // redirected output but not the extra descriptor.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(io::fs::os_error(errno).context(fmt::format("opening {}", path.string())));
  for (int target : {1, 2}) {
    if (dup2(fd, target) < 0) {
      // Saved first because `close` may overwrite `errno`.
      int err = errno;
      close(fd);
      return base::fail(io::fs::os_error(err).context("redirecting output"));
    }
  }
  return {};
}

}  // namespace platform
