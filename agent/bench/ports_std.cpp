#include "agent/bench/ports_std.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "agent/bench/child.hpp"
#include "agent/bench/job.hpp"
#include "base/text.hpp"
#include "core/io/fs.hpp"
#include "core/io/spawn.hpp"
#include "protocol/json/codec.hpp"

namespace bench::ports_std {

namespace stdfs = std::filesystem;

std::string debug_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    base::text::append_debug_str(out, args[i]);
  }
  return out + "]";
}

namespace {

constexpr std::size_t kHashChunk = 0x10000;


std::string joined(const std::vector<std::string>& args) { return fmt::format("{}", fmt::join(args, " ")); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_record_name(std::string_view name) {
  return (name.size() > 4 && ends_with(name, ".json")) || (name.size() > 8 && ends_with(name, ".json.sig"));
}

std::uint64_t mtime_ns(const stdfs::directory_entry& e) {
  std::error_code ec;
  auto t = e.last_write_time(ec);
  if (ec) return 0;
  auto since = std::chrono::file_clock::to_sys(t).time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

std::string to_file_text(const Provenance& p) { return json::to_pretty_json(p); }

base::Result<std::pair<std::string, std::uint64_t>> sha256_file(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(io::fs::os_error(errno).context(fmt::format("opening {}", path.string())));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(kHashChunk);
  std::uint64_t total = 0;
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &len);
  EVP_MD_CTX_free(ctx);
  if (err != 0) return base::fail(io::fs::os_error(err));
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return std::pair{std::move(hex), total};
}

std::uint64_t now_ms(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Snapshot scan_records(const stdfs::path& dir) {
  Snapshot out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = base::text::from_utf8_lossy(it->path().filename().string());
    if (!is_record_name(name)) continue;
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    out[name] = mtime_ns(*it);
  }
  return out;
}

std::uint64_t StdPorts::now_ms() { return ports_std::now_ms(std::chrono::system_clock::now()); }

base::Result<io::process::ProcessOutput> StdPorts::git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"git", "-C", config_.corvane_repo.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  io::process::StdProcessRunner runner;
  auto out = runner.run(argv);
  if (!out) return base::fail(std::move(out).error().context(fmt::format("running git {}", debug_list(args))));
  return out;
}

base::Result<std::string> StdPorts::git_text(const std::vector<std::string>& args) const {
  auto out = git(args);
  if (!out) return base::fail(std::move(out).error());
  // git names the remote in its messages, credential and all when the URL holds one.
  if (out->code != 0)
    return base::fail(base::Error::format("git {}: {}", joined(args), redact_urls(base::text::trim(out->stderr))));
  return std::string(base::text::trim(out->stdout));
}

base::Result<bool> StdPorts::has_commit(const Sha& sha) {
  auto out = git({"cat-file", "-e", sha.str() + "^{commit}"});
  if (!out) return base::fail(std::move(out).error());
  return out->code == 0;
}

base::Status StdPorts::fetch() {
  auto out = git_text({"fetch", "--quiet", "--", config_.allowed_remote});
  if (!out) return base::fail(std::move(out).error());
  return {};
}

base::Result<bool> StdPorts::published(const Sha& sha) {
  auto out = git_text({"branch", "-r", "--contains", sha.str()});
  if (!out) return base::fail(std::move(out).error());
  std::string prefix = config_.allowed_remote + "/";
  std::string_view rest = *out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = base::text::trim(rest.substr(0, nl));
    if (line.substr(0, prefix.size()) == prefix) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

base::Result<stdfs::path> StdPorts::worktree(const Sha& sha) {
  stdfs::path dir = worktree_dir(sha);
  std::error_code ec;
  if (stdfs::symlink_status(dir / ".git", ec).type() != stdfs::file_type::not_found && !ec) {
    io::process::StdProcessRunner runner;
    auto head = runner.run({"git", "-C", dir.string(), "rev-parse", "HEAD"});
    if (!head) return base::fail(std::move(head).error());
    if (head->code == 0 && base::text::trim(head->stdout) == sha.str()) return dir;
    (void)git({"worktree", "remove", "--force", dir.string()});
    stdfs::remove_all(dir, ec);
  }
  stdfs::create_directories(config_.cache_dir / "worktrees", ec);
  if (ec) return base::fail(io::fs::os_error(ec));
  // A worktree whose directory went without git's knowing (deleted by hand, or a removal
  // that failed) stays registered, and git then refuses to add one at the same path.
  (void)git({"worktree", "prune"});
  auto added = git_text({"worktree", "add", "--detach", "--", dir.string(), sha.str()});
  if (!added) return base::fail(std::move(added).error());
  return dir;
}

void StdPorts::remove_worktree(const stdfs::path& dir) {
  (void)git({"worktree", "remove", "--force", dir.string()});
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  (void)git({"worktree", "prune"});
}

std::optional<std::string> StdPorts::remote_url() {
  auto out = git({"remote", "get-url", config_.allowed_remote});
  if (!out || out->code != 0) return std::nullopt;
  return strip_userinfo(base::text::trim(out->stdout));
}

std::string strip_userinfo(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t host = scheme + 3;
  std::size_t end = url.find_first_of("/?#", host);
  std::string_view authority = url.substr(host, end == std::string_view::npos ? end : end - host);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

std::string redact_urls(std::string_view text) {
  std::string out;
  for (;;) {
    auto scheme = text.find("://");
    if (scheme == std::string_view::npos) break;
    // The URL runs from its scheme's letters to the first blank or quote after it.
    std::size_t begin = scheme;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) || text[begin - 1] == '+' ||
                         text[begin - 1] == '-' || text[begin - 1] == '.'))
      --begin;
    std::size_t end = text.find_first_of(" \t\r\n'\"<>", scheme + 3);
    if (end == std::string_view::npos) end = text.size();
    out += text.substr(0, begin);
    out += strip_userinfo(text.substr(begin, end - begin));
    text.remove_prefix(end);
  }
  out += text;
  return out;
}

base::Result<Snapshot> StdPorts::record_state(const stdfs::path& worktree, std::string_view gate) {
  BASE_TRY(ports::check_gate(gate));
  return scan_records(worktree / ".benchmarks" / std::string(gate));
}

base::Result<std::vector<ArtifactMeta>> StdPorts::collect(const stdfs::path& worktree, std::string_view gate,
                                                         const Snapshot& before, const stdfs::path& out) {
  BASE_TRY(ports::check_gate(gate));
  std::error_code ec;
  stdfs::create_directories(out, ec);
  if (ec) return base::fail(io::fs::os_error(ec));
  stdfs::path dir = worktree / ".benchmarks" / std::string(gate);
  std::vector<ArtifactMeta> metas;
  for (const auto& [name, time] : scan_records(dir)) {
    auto was = before.find(name);
    if (was != before.end() && was->second == time) continue;
    auto kind = ends_with(name, ".json.sig") ? msg::bench_event::ArtifactKind::Signature
                                             : msg::bench_event::ArtifactKind::Record;
    stdfs::copy_file(dir / name, out / name, stdfs::copy_options::overwrite_existing, ec);
    if (ec) return base::fail(io::fs::os_error(ec));
    auto digest = sha256_file(out / name);
    if (!digest) return base::fail(std::move(digest).error());
    metas.push_back(ArtifactMeta{name, fmt::format(".benchmarks/{}/{}", gate, name), digest->second,
                                 std::move(digest->first), kind});
  }
  // The scan is already in name order.
  return metas;
}

}  // namespace bench::ports_std
