#include "agent/bench/child.hpp"

#include <signal.h>

#include <climits>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace bench::child {

namespace {

std::optional<int> signal_number(std::string_view text) {
  constexpr std::pair<std::string_view, int> kSignals[] = {
      {"-TERM", SIGTERM}, {"-KILL", SIGKILL}, {"-INT", SIGINT}, {"-HUP", SIGHUP}};
  for (const auto& [name, number] : kSignals)
    if (text == name) return number;
  return std::nullopt;
}

}  // namespace

void kill_group(std::uint32_t pid, std::string_view signal) {
  // 0 names our own group and -1 every process we may signal: a stale or zeroed record
  // must never turn a child's stop into the agent's own end or the whole user's.
  if (pid <= 1 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  auto sig = signal_number(signal);
  if (!sig) return;
  auto p = static_cast<pid_t>(pid);
  (void)::kill(-p, *sig);
  (void)::kill(p, *sig);
}

std::optional<std::uint64_t> parse_start_ticks(std::string_view stat) {
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  // Field 22 of the file is the 20th piece after the name (field 2).
  for (int piece = 1;; ++piece) {
    std::size_t start = rest.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(kBlanks);
    if (piece == 20) return base::text::parse_unsigned(rest.substr(0, end));
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
}

std::optional<std::uint64_t> start_ticks(io::fs::FileSystem& files, std::uint32_t pid,
                                         const std::filesystem::path& proc) {
  auto text = files.read_to_string(proc / fmt::format("{}", pid) / "stat");
  if (!text) return std::nullopt;
  return parse_start_ticks(*text);
}

std::optional<EventKind> parse_progress(std::string_view line) {
  line = base::text::trim_start(line);
  if (!line.starts_with('[')) return std::nullopt;
  std::size_t end = line.find("s]", 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view phase = base::text::trim(line.substr(end + 2));
  if (phase.empty()) return std::nullopt;
  return EventKind{EventKind::Progress{sanitize(phase), ""}};
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  base::text::for_each_char(text, [&](char32_t c) {
    if (c != U'\t' && base::text::is_control(c)) return;
    base::text::append_utf8(out, c);
  });
  if (out.size() <= kSanitizeMaxBytes) return out;
  std::size_t cut = kSanitizeMaxBytes;
  // Back up over continuation bytes to the start of the character the limit falls in.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += "\u2026";
  return out;
}

}  // namespace bench::child
