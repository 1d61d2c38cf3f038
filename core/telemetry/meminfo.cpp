/*
 * Extracts total and used memory from "Key: number kB" lines. read fetches the text, and parse
 * looks up two keys through kb_value, which finds the line and converts its second word. Each
 * figure that cannot be had stays absent.
 */
#include "core/telemetry/meminfo.hpp"

#include <limits>
#include <string>

#include "base/text.hpp"
#include "core/io/fs.hpp"

namespace telemetry::meminfo {

std::optional<std::string_view> line_with(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.starts_with(key)) return line;
    // A last line without a newline consumes all the remaining text, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return std::nullopt;
}

std::string_view second_word(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\r\f\v";
  std::size_t first_end = line.find_first_of(kBlanks);
  if (first_end == std::string_view::npos) return {};
  line.remove_prefix(first_end);
  std::size_t start = line.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  line.remove_prefix(start);
  return line.substr(0, line.find_first_of(kBlanks));
}

std::optional<std::uint64_t> kb_value(std::string_view text, std::string_view key) {
  auto line = line_with(text, key);
  if (!line) return std::nullopt;
  return base::text::parse_unsigned(second_word(*line));
}

MemInfo parse(std::string_view text) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMaxKb = std::numeric_limits<std::uint64_t>::max() / kKiB;
  MemInfo m;
  auto total = kb_value(text, "MemTotal:");
  auto available = kb_value(text, "MemAvailable:");
  if (total && *total > kMaxKb) total.reset();  // no byte count could hold it
  if (total) m.total_bytes = *total * kKiB;
  // With 1000 kB total and 400 kB available this gives 600 * 1024 = 614400 bytes. The comparison
  // prevents unsigned wrap-around, and the difference never exceeds the checked total, so the
  // product fits.
  if (total && available) m.used_bytes = *total > *available ? (*total - *available) * kKiB : 0;
  return m;
}

MemInfo read(io::fs::FileSystem& files, const std::filesystem::path& file) {
  auto text = files.read_to_string(file);
  if (!text) return {};
  return parse(*text);
}

}  // namespace telemetry::meminfo
