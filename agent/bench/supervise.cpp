#include "agent/bench/supervise.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/bench/child.hpp"
#include "base/text.hpp"
#include "core/io/fs.hpp"

namespace bench::supervise {

namespace {

using Clock = std::chrono::steady_clock;
using msg::bench_event::EventKind;
using msg::bench_event::LogStream;
using msg::bench_event::Verdict;
using msg::bench_event::VerdictKind;
using ports::WaitEnd;

std::uint64_t whole_seconds(Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The start time of a process that has not ended. A zombie has: a child of an earlier run
// of the agent belongs to whoever adopted it, who may be slow to reap it, or never do.
std::optional<std::uint64_t> running_ticks(io::fs::FileSystem& files, std::uint32_t pid) {
  auto text = files.read_to_string(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto state = base::text::trim_start(std::string_view(*text).substr(close + 1));
  if (state.starts_with('Z') || state.starts_with('X')) return std::nullopt;
  return child::parse_start_ticks(*text);
}

// A death by a signal as a shell reports it: never 0, and never the -1 of a status that
// could not be read.
std::int32_t exit_code_of(const io::spawn::Exit& ended) {
  if (ended.signal) return 128 + *ended.signal;
  return ended.code ? *ended.code : -1;
}

std::optional<Verdict> verdict_of(std::string_view line) {
  constexpr std::pair<std::string_view, VerdictKind> kPrefixes[] = {
      {"Pass: ", VerdictKind::Pass}, {"Fail: ", VerdictKind::Fail}, {"Info: ", VerdictKind::Info}};
  line = base::text::trim_start(line);
  for (const auto& [prefix, kind] : kPrefixes)
    if (line.starts_with(prefix)) return Verdict{kind, child::sanitize(line.substr(prefix.size()))};
  return std::nullopt;
}

// What one `wait` has read of the log and made of it.
struct Follow {
  const ports::ChildSpec& spec;
  const ports::OnEvent& on_event;
  Clock::time_point last_line;
  std::uint64_t offset = 0;
  std::vector<std::string> pending;
  std::optional<Verdict> verdict;

  void flush() {
    if (pending.empty()) return;
    on_event(EventKind{EventKind::Log{LogStream::Run, std::exchange(pending, {})}});
  }

  void line(std::string_view raw) {
    last_line = Clock::now();
    // Control characters (carriage returns included) go and the line is cut at 2000 bytes;
    // bytes that are not UTF-8 become U+FFFD, so the lines after them are still read.
    std::string text = child::sanitize(base::text::from_utf8_lossy(raw));
    if (auto v = verdict_of(text)) {
      verdict = std::move(v);
    } else if (auto progress = child::parse_progress(text)) {
      on_event(std::move(*progress));
    }
    pending.push_back(std::move(text));
    if (pending.size() == kLinesPerEvent) flush();
  }

  // Consumes the complete lines written since the last read. A last line without its line
  // feed is left for a later read, whole, and is no sign of life yet.
  void read() {
    int fd = ::open(spec.log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string carry;
    std::vector<char> buf(kReadBuffer);
    auto pos = static_cast<off_t>(offset);
    for (;;) {
      ssize_t n = ::pread(fd, buf.data(), buf.size(), pos);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pos += n;
      carry.append(buf.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = carry.find('\n', start)) != std::string::npos; start = nl + 1) {
        offset += nl + 1 - start;
        line(std::string_view(carry).substr(start, nl - start));
      }
      carry.erase(0, start);
    }
    ::close(fd);
    flush();
  }
};

}  // namespace

void Children::insert(std::uint32_t pid, io::spawn::Child child) {
  std::lock_guard guard(lock_);
  map_.insert_or_assign(pid, child);
}

bool Children::holds(std::uint32_t pid) {
  std::lock_guard guard(lock_);
  return map_.contains(pid);
}

std::optional<base::Result<std::optional<io::spawn::Exit>>> Children::poll(std::uint32_t pid) {
  std::lock_guard guard(lock_);
  auto it = map_.find(pid);
  if (it == map_.end()) return std::nullopt;
  auto ended = io::spawn::try_wait(it->second);
  if (ended && *ended) map_.erase(it);
  return ended;
}

std::optional<io::spawn::Child> Children::take(std::uint32_t pid) {
  std::lock_guard guard(lock_);
  auto it = map_.find(pid);
  if (it == map_.end()) return std::nullopt;
  auto child = it->second;
  map_.erase(it);
  return child;
}

base::Result<ports::Spawned> spawn(Children& children, const ports::ChildSpec& spec) {
  if (spec.argv.empty()) return base::fail(base::Error("empty argv"));
  int fd = ::open(spec.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(io::fs::os_error(errno));
  auto started = io::spawn::start(io::spawn::Spec{spec.argv, spec.env, spec.cwd, fd});
  ::close(fd);
  if (!started) return base::fail(std::move(started).error().context(fmt::format("spawning {}", spec.argv.front())));
  auto pid = static_cast<std::uint32_t>(started->pid);
  io::fs::StdFileSystem files;
  std::uint64_t ticks = child::start_ticks(files, pid).value_or(0);
  children.insert(pid, *started);
  return ports::Spawned{ticks, pid};
}

base::Result<WaitEnd> wait(Children& children, const Timing& timing, const ports::Spawned& child,
                           const ports::ChildSpec& spec, const ports::CancelFlag& cancel,
                           const ports::OnEvent& on_event) {
  const auto started = Clock::now();
  Follow follow{spec, on_event, started, spec.log_offset};
  std::optional<WaitEnd> reason;
  Clock::time_point stopped_at;
  io::fs::StdFileSystem files;

  for (;;) {
    follow.read();

    std::optional<std::int32_t> exit_code;
    if (auto polled = children.poll(child.pid)) {
      if (!*polled) return base::fail(std::move(*polled).error());
      if (const auto& ended = **polled) exit_code = exit_code_of(*ended);
    } else {
      // Not ours: started before the agent restarted. A pid that is gone, or now names
      // another process, means the child has ended; its status cannot be read.
      auto ticks = running_ticks(files, child.pid);
      if (!ticks || *ticks != child.start_ticks) exit_code = -1;
    }
    if (exit_code) {
      // What it wrote between this cycle's read and its exit still counts (its verdict).
      follow.read();
      if (reason) return *reason;
      return WaitEnd{WaitEnd::Exited{*exit_code, std::move(follow.verdict)}};
    }

    const auto now = Clock::now();
    if (!reason) {
      if (cancel.load()) {
        reason = WaitEnd{WaitEnd::Cancelled{}};
      } else if (now - started > spec.max_run) {
        reason = WaitEnd{WaitEnd::TimedOut{whole_seconds(now - started)}};
      } else if (now - follow.last_line > spec.stall) {
        reason = WaitEnd{WaitEnd::Stalled{whole_seconds(now - follow.last_line)}};
      }
      if (reason) {
        child::kill_group(child.pid, "-TERM");
        stopped_at = now;
      }
    } else if (now - stopped_at > timing.grace) {
      child::kill_group(child.pid, "-KILL");
    }
    std::this_thread::sleep_for(timing.poll);
  }
}

void kill(Children& children, const ports::Spawned& child) {
  if (auto ours = children.take(child.pid)) {
    child::kill_group(child.pid, "-KILL");
    (void)io::spawn::wait(*ours);
    return;
  }
  io::fs::StdFileSystem files;
  auto ticks = running_ticks(files, child.pid);
  if (ticks && *ticks == child.start_ticks) child::kill_group(child.pid, "-KILL");
}

}  // namespace bench::supervise
