#include "agent/bench/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "agent/bench/job.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"
#include "core/io/fs.hpp"
#include "protocol/json/codec.hpp"

namespace bench::journal {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kReadBuffer = 0x2000;

using base::Fd;

// What a read of the file found: the events asked for, where the last readable line ends
// (its line feed included), and whether that line lacks its line feed.
struct Scan {
  std::vector<BenchEvent> events;
  std::uint64_t good_end = 0;
  std::uint64_t size = 0;
  bool unterminated = false;
};

base::Error opening(const stdfs::path& path, int err) {
  return io::fs::os_error(err).context(fmt::format("opening {}", path.string()));
}

// Reads the file line by line. A line that cannot be read is held back until the next one
// shows up: only then is it a corrupt middle line; at the end of the file it is skipped.
base::Result<Scan> scan(const stdfs::path& path, std::uint64_t from_seq) {
  Scan out;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) {
    if (errno == ENOENT) return out;
    return base::fail(opening(path, errno));
  }
  std::optional<base::Error> held;  // the unreadable line before the current one
  std::string line;
  auto take = [&](bool terminated) -> base::Status {
    if (held) return base::fail(std::move(*held).context(fmt::format("{} is corrupt", path.string())));
    std::uint64_t line_bytes = line.size() + (terminated ? 1 : 0);
    std::string_view text = line;
    if (terminated && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!base::text::is_valid_utf8(text)) {
      held = base::Error("stream did not contain valid UTF-8");
    } else if (auto e = BenchEvent::from_text(text); !e) {
      held = json::to_error(e.error());
    } else {
      if (e->seq >= from_seq) out.events.push_back(std::move(*e));
      out.good_end = out.size + line_bytes;
      out.unterminated = !terminated;
    }
    out.size += line_bytes;
    line.clear();
    return {};
  };
  char buf[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(io::fs::os_error(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (auto s = take(true); !s) return base::fail(std::move(s).error());
    }
  }
  if (!line.empty()) {
    if (auto s = take(false); !s) return base::fail(std::move(s).error());
  }
  return out;
}

// Cuts an unreadable tail off and ends the last line, so appends start on a fresh line.
base::Status mend(const stdfs::path& path, const Scan& s) {
  if (s.size == s.good_end && !s.unterminated) return {};
  Fd f{::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
  if (f.get() < 0) return base::fail(opening(path, errno));
  if (s.size != s.good_end && ::ftruncate(f.get(), static_cast<off_t>(s.good_end)) != 0)
    return base::fail(io::fs::os_error(errno).context(fmt::format("cutting the torn last line off {}", path.string())));
  if (s.unterminated) {
    if (int err = bench::job::write_all(f.get(), "\n"); err != 0)
      return base::fail(io::fs::os_error(err).context(fmt::format("ending the last line of {}", path.string())));
  }
  return {};
}

}  // namespace

base::Result<std::vector<BenchEvent>> read_events(const stdfs::path& path, std::uint64_t from_seq) {
  auto s = scan(path, from_seq);
  if (!s) return base::fail(std::move(s).error());
  return std::move(s->events);
}

base::Result<Journal> Journal::open(const stdfs::path& path, const JobId& job) {
  auto s = scan(path, 0);
  if (!s) return base::fail(std::move(s).error());
  if (auto m = mend(path, *s); !m) return base::fail(std::move(m).error());
  std::uint64_t last = s->events.empty() ? 0 : s->events.back().seq;
  auto state = std::make_shared<State>(path, job, last);
  return Journal(std::move(state), runtime::Watch<std::uint64_t>::make(last));
}

base::Result<BenchEvent> Journal::append(EventKind kind, std::uint64_t at_ms) const {
  if (std::holds_alternative<EventKind::Heartbeat>(kind.v))
    return base::fail(base::Error("heartbeats are never journaled"));
  std::lock_guard lock(state_->mu);
  BenchEvent event{state_->job, state_->last_seq + 1, at_ms, std::move(kind)};
  std::string buffer;
  buffer.reserve(128);
  json::Writer w(json::Style::Compact, std::move(buffer));
  event.serialize(w);
  std::string line = w.take();
  line += '\n';

  Fd f{::open(state_->path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)};
  if (f.get() < 0) return base::fail(opening(state_->path, errno));
  struct stat st {};
  bool sized = ::fstat(f.get(), &st) == 0;
  int err = bench::job::write_all(f.get(), line);
  if (err == 0 && std::holds_alternative<EventKind::Done>(event.kind.v) && ::fsync(f.get()) != 0) err = errno;
  if (err != 0) {
    // A part of the line left behind would end up between two whole lines at the next append.
    if (sized) (void)::ftruncate(f.get(), st.st_size);
    return base::fail(io::fs::os_error(err));
  }
  state_->last_seq = event.seq;
  cell_.send(event.seq);
  return event;
}

base::Result<std::vector<BenchEvent>> Journal::replay(std::uint64_t from_seq) const {
  stdfs::path path;
  {
    std::lock_guard lock(state_->mu);
    path = state_->path;
  }
  return read_events(path, from_seq);
}

}  // namespace bench::journal
