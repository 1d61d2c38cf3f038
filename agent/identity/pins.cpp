#include "agent/identity/pins.hpp"

#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agent/identity/private_file.hpp"
#include "base/may_block.hpp"
#include "base/text.hpp"
#include "core/io/lock.hpp"
#include "core/secretfile.hpp"

namespace identity {

namespace {

// Far beyond any fleet (a pin is a few hundred bytes); a larger file is not ours.
constexpr std::size_t kReadLimit = 16 * 1024 * 1024;

base::Status save(const std::filesystem::path& path, const Pins& pins) {
  std::vector<Pin> list;
  list.reserve(pins.size());
  for (const auto& [id, pin] : pins) list.push_back(pin);
  return secretfile::write(path, fleet::pin::file_text(list));
}

base::Result<bool> set_grant(const PinStore& store, const fleet::NodeId& id, bool Pin::*grant, bool granted) {
  return store.update([&](Pins& pins) {
    auto it = pins.find(id);
    if (it == pins.end()) return false;
    it->second.*grant = granted;
    return true;
  });
}

// What tells one version of the file from another: every writer replaces the file by rename
// (a new inode). The mode is compared itself: the change time it moves is coarser than two
// quick changes.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The file's identity; nothing when there is no file; an error when it cannot be told.
base::Result<std::optional<FileId>> identify(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileId>{};
    return std::optional<FileId>{FileId{}};  // the read that follows reports the error
  }
  return std::optional<FileId>{FileId{st.st_dev, st.st_ino, st.st_mode, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)}};
}

// With `refuse_open`, a file that other accounts can write is an error.
base::Result<Pins> parse(const std::filesystem::path& path, bool refuse_open = true);

// A file changed within the file system's timestamp granularity of the parse may change again
// without its times moving (an in-place rewrite of the same size): it is parsed again next time.
bool settled(const FileId& id) {
  constexpr std::int64_t kGranularity = 1'000'000'000;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  return now - id.mtime_ns > kGranularity;
}

}  // namespace

struct PinCache {
  std::mutex mu;
  std::optional<FileId> id;
  // What the read of that file gave; the same file read again gives the same.
  std::optional<base::Result<std::shared_ptr<const Pins>>> last;
  std::vector<std::function<void()>> watchers;
  // The watch on the file's directory, made by the first read; -1 when there is none.
  int notify_fd = -1;
  bool notify_tried = false;
  // A change was queued since the last read, or the last read cannot be vouched for
  // without a `stat` (a file changed within the timestamp granularity, or a link whose
  // target the watch does not see).
  bool dirty = true;

  PinCache() = default;
  PinCache(const PinCache&) = delete;
  PinCache& operator=(const PinCache&) = delete;
  ~PinCache() {
    if (notify_fd >= 0) ::close(notify_fd);
  }

  // Replaces what the cache holds; the watchers to call, once the lock is let go, when the
  // pins differ from those it held.
  std::vector<std::function<void()>> hold(std::optional<base::Result<std::shared_ptr<const Pins>>> next) {
    bool same = last.has_value() == next.has_value();
    if (same && last) {
      if (last->ok() != next->ok()) same = false;
      else if (last->ok()) same = **last == **next || ***last == ***next;
      // A file that cannot be used for another reason calls for another step.
      else same = last->error().alternate() == next->error().alternate();
    }
    last = std::move(next);
    return same ? std::vector<std::function<void()>>{} : watchers;
  }
};

namespace {

void call(const std::vector<std::function<void()>>& watchers) {
  for (const auto& w : watchers) w();
}

// Starts watching the directory, once; made before the read it precedes, so that a change
// after that read's `stat` is in the queue.
void arm(PinCache& c, const std::filesystem::path& path) {
#ifdef __linux__
  if (c.notify_tried) return;
  c.notify_tried = true;
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;
  // Every way the file can change: replaced by rename, created, removed, rewritten in place
  // (on close), or its mode changed (a mode others can write makes the pins an error).
  const std::uint32_t mask = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB |
                             IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (::inotify_add_watch(fd, dir.c_str(), mask) < 0) {
    ::close(fd);
    return;
  }
  c.notify_fd = fd;
#else
  (void)c;
  (void)path;
#endif
}

// Reads every queued event; whether one may concern `name`. A lost watch or an overflowed
// queue may hide one: the watch is dropped and every later read `stat`s again.
bool drain(PinCache& c, const std::string& name) {
#ifdef __linux__
  bool touched = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(c.notify_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return touched;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        ::close(c.notify_fd);
        c.notify_fd = -1;
        return true;
      }
      // No name: the directory itself changed (its mode, say), which a read may see.
      if (ev->len == 0 || name == ev->name) touched = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(c.notify_fd);
  c.notify_fd = -1;
#else
  (void)c;
  (void)name;
#endif
  return true;
}

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

PinStore PinStore::in(const std::filesystem::path& dir) {
  return PinStore{dir / kPinsFile, std::make_shared<PinCache>()};
}

base::Result<Pins> PinStore::load() const {
  auto pins = BASE_TRY(current());
  return *pins;
}

base::Result<std::shared_ptr<const Pins>> PinStore::current() const {
  base::may_block::check("reading peers.json");
  if (!cache) return std::make_shared<const Pins>(BASE_TRY(parse(path)));
  std::vector<std::function<void()>> tell;
  base::Result<std::shared_ptr<const Pins>> out = std::shared_ptr<const Pins>();
  {
    // Held across the parse: concurrent readers of a changed file parse it once.
    std::lock_guard lock(cache->mu);
    arm(*cache, path);
    // What is queued is older than the `stat` below, which sees it.
    if (cache->notify_fd >= 0) drain(*cache, path.filename().string());
    cache->dirty = cache->notify_fd < 0 || is_link(path);
    auto id = BASE_TRY(identify(path));
    if (!id) {
      // No file: no pins. Kept as one empty set, so that reading it again tells nobody.
      cache->id.reset();
      if (!cache->last || !cache->last->ok() || !(**cache->last)->empty())
        tell = cache->hold(std::make_shared<const Pins>());
    } else if (!cache->last || cache->id != id || id->ino == 0) {
      auto parsed = parse(path);
      if (settled(*id)) cache->id = id;
      else cache->id.reset();
      if (!cache->id) cache->dirty = true;
      if (parsed) tell = cache->hold(std::make_shared<const Pins>(std::move(*parsed)));
      else tell = cache->hold(base::fail(std::move(parsed).error()));
    }
    out = *cache->last;
  }
  call(tell);
  return out;
}

void PinStore::remember(Pins pins) const {
  if (!cache) return;
  // Under the file's lock, so the file on disk is the one just saved: no writer can come
  // between the rename and this look at it.
  auto id = identify(path);
  std::vector<std::function<void()>> tell;
  {
    std::lock_guard lock(cache->mu);
    if (!id.ok() || !*id) {
      cache->id.reset();
      cache->last.reset();
      tell = cache->watchers;
    } else {
      if (settled(**id)) cache->id = **id;
      else cache->id.reset();
      tell = cache->hold(std::make_shared<const Pins>(std::move(pins)));
    }
  }
  call(tell);
}

std::optional<base::Result<std::shared_ptr<const Pins>>> PinStore::known() const {
  if (!cache) return std::nullopt;
  // A read parsing a large file holds the lock: ask again later rather than wait for it.
  std::unique_lock lock(cache->mu, std::try_to_lock);
  if (!lock.owns_lock() || cache->notify_fd < 0) return std::nullopt;
  if (drain(*cache, path.filename().string())) cache->dirty = true;
  if (cache->dirty || !cache->last) return std::nullopt;
  return cache->last;
}

void PinStore::watch(std::function<void()> changed) const {
  if (!cache) return;
  std::lock_guard lock(cache->mu);
  cache->watchers.push_back(std::move(changed));
}

std::optional<base::Result<std::shared_ptr<const Pins>>> PinStore::snapshot() const {
  if (!cache) return std::nullopt;
  std::lock_guard lock(cache->mu);
  return cache->last;
}

namespace {

base::Result<Pins> parse(const std::filesystem::path& path, bool refuse_open) {
  auto read = private_file::read(path, kReadLimit);
  if (!read) return base::fail(std::move(read).error().context(fmt::format("reading {}", path.string())));
  if (!read->has_value()) return Pins{};
  const private_file::Contents& c = **read;
  if (refuse_open && (c.mode & 0022) != 0) {
    // Whoever can write the pins can pin a machine of their own and grant it control.
    return base::fail(base::Error::format("{} is writable by other accounts (mode {:o}). Another user on this "
                                          "machine could pin a machine of their own and grant it control; check "
                                          "the pins with `corvanectl peer list`, then run `chmod 600 {}`.",
                                          path.string(), c.mode, path.string())
                          .with_payload(PinsFault::OpenToOthers));
  }
  if (c.bytes.size() > kReadLimit) {
    return base::fail(base::Error::format("the file is larger than {} MiB", kReadLimit >> 20)
                          .context(fmt::format("reading {}", path.string())));
  }
  auto list = fleet::pin::read_file_text(c.bytes);
  if (!list) {
    return base::fail(json::to_error(list.error())
                          .context(fmt::format("parsing {}", path.string()))
                          .with_payload(PinsFault::Unparsable));
  }
  Pins pins;
  // On equal ids the later record wins.
  for (Pin& p : *list) pins.insert_or_assign(p.id, std::move(p));
  return pins;
}

}  // namespace

base::Result<bool> PinStore::update(const std::function<bool(Pins&)>& change) const {
  base::may_block::check("changing peers.json");
  return io::lock::with_exclusive(path, [&]() -> base::Result<bool> {
    // Read afresh under the lock: the change must start from what is on disk now.
    Pins pins = BASE_TRY(parse(path));
    if (!change(pins)) return false;
    BASE_TRY(save(path, pins));
    remember(pins);
    return true;
  });
}

base::Status PinStore::add(const Pin& pin) const {
  BASE_TRY(update([&](Pins& pins) {
    pins.insert_or_assign(pin.id, pin);
    return true;
  }));
  return {};
}

base::Result<bool> PinStore::remove(const fleet::NodeId& id) const {
  return update([&](Pins& pins) { return pins.erase(id) > 0; });
}

base::Result<bool> PinStore::set_controller(const fleet::NodeId& id, bool granted) const {
  return set_grant(*this, id, &Pin::controller, granted);
}

base::Result<bool> PinStore::set_bench(const fleet::NodeId& id, bool granted) const {
  return set_grant(*this, id, &Pin::bench, granted);
}

base::Result<Pins> read_for_review(const PinStore& store) {
  base::may_block::check("reading peers.json");
  return parse(store.path, false);
}

namespace {

// A file this account owns but may not read (mode 000, say): making it readable again, which
// only its owner may do, keeps every pin.
bool own_but_unreadable(const PinStore& store, const base::Error& error) {
  const auto* code = error.find<std::error_code>();
  if (!code || *code != std::errc::permission_denied) return false;
  struct stat st {};
  return ::stat(store.path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

}  // namespace

std::vector<std::string> unusable_advice(const PinStore& store, const base::Error& error) {
  std::vector<std::string> lines{"No paired machine is trusted until it is fixed."};
  const PinsFault* fault = error.find<PinsFault>();
  // The error itself says what to run.
  if (fault && *fault == PinsFault::OpenToOthers) return lines;
  const std::string path = store.path.string();
  const std::string aside = fmt::format("  mv {} {}.broken", path, path);
  if (!fault && own_but_unreadable(store, error)) {
    lines.push_back("Make it a file this account can read and write again, which keeps every pin:");
    lines.push_back(fmt::format("  chmod 600 {}", path));
    lines.push_back("As a last resort, move it aside and pair with each machine again:");
    lines.push_back(aside);
    return lines;
  }
  lines.push_back(fmt::format("{}, or move it aside and pair with each machine again:",
                              fault ? "Mend it by hand" : "Make it a file this account can read and write"));
  lines.push_back(aside);
  return lines;
}

std::string unusable_text(const PinStore& store, const base::Error& error) {
  std::string text = error.alternate();
  for (const std::string& line : unusable_advice(store, error)) text += "\n  " + line;
  return text;
}

std::string pinned_name(const PinStore& store, const fleet::NodeId& node) {
  auto read = store.snapshot();
  if (!read || !read->ok()) return {};
  auto it = (**read)->find(node);
  return it == (**read)->end() ? std::string() : it->second.name.str();
}

std::string debug(const PinStore& store) {
  std::string out = "PinStore { path: ";
  base::text::append_debug_str(out, store.path.string());
  return out + " }";
}

}  // namespace identity
