/*
 * Builds nvidia-smi command lines and turns their output into typed values. The main query pairs
 * argv with parse: the order of the queried fields fixes the cell positions that parse reads.
 * Cells pass through number_cell, which drops placeholders, units and non-finite numbers, so a bad
 * cell costs only its own figure. The other parsers take text and start no process; run and
 * compute_apps go through the process runner under the same time limit.
 */
#include "core/telemetry/nvidia.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace telemetry::nvidia {

namespace {

// Entries must be in lower case or not, as is_unavailable folds both sides, but the brackets and
// inner spaces have to match exactly.
constexpr std::array<std::string_view, 6> kPlaceholders = {
    "", "n/a", "[n/a]", "[not supported]", "[unknown error]", "[insufficient permissions]",
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A decimal number as the driver prints it, the whole word or nothing.
std::optional<double> read_number(std::string_view word) {
  // from_chars does not accept a leading plus, so one is removed here; the next test refuses a
  // second, as in "++5".
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || word.starts_with('+')) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(word.data(), word.data() + word.size(), v, std::chars_format::general);
  // Stopping early means trailing characters: "35%" is refused whole, not read as 35.
  if (r.ptr != word.data() + word.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) return std::nullopt;
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

// The first white-space-separated word of `text`, by Unicode white space.
std::string_view first_word(std::string_view text) {
  std::string_view rest = base::text::trim_start(text);
  std::size_t end = 0;
  while (end < rest.size()) {
    base::text::Decoded d = base::text::decode_next(rest.substr(end));
    if (d.valid && base::text::is_white_space(d.cp)) break;
    // Bytes that do not decode count as part of the word, and the loop steps over them by the
    // decoded length.
    end += d.len;
  }
  return rest.substr(0, end);
}

// The first white-space-separated word of a cell, read as a number. The driver never means
// an infinite or undefined figure, so one that reads that way is no figure at all.
std::optional<double> number_cell(std::string_view cell) {
  // Taking only the first word drops the unit, so "24576 MiB" reads as 24576.
  if (is_unavailable(cell)) return std::nullopt;
  auto v = read_number(first_word(cell));
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Truncation toward zero into an unsigned type: negative and not-a-number give 0, values
// beyond the range give its largest value.
template <class U>
U saturate(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // The largest 64-bit value rounds up to 2^64 as a double, so the comparison must include
  // equality: casting 2^64 itself would be undefined.
  if (v >= static_cast<double>(std::numeric_limits<U>::max())) return std::numeric_limits<U>::max();
  return static_cast<U>(v);
}

}  // namespace

// Field order is a contract with parse, which reads name from cell 0 through power from cell 6.
// Without the header row, the first line is already data.
std::vector<std::string> argv() {
  return {"nvidia-smi",
          "--query-gpu=name,memory.total,memory.used,utilization.gpu,clocks.current.sm,temperature.gpu,power.draw",
          "--format=csv,noheader"};
}

bool is_unavailable(std::string_view cell) {
  std::string_view t = base::text::trim(cell);
  for (std::string_view p : kPlaceholders)
    if (ascii_iequals(t, p)) return true;
  return false;
}

// Splits at every comma, keeping empty cells so that later positions do not shift. Cells beyond
// the seventh are ignored.
GpuReading parse(std::string_view line) {
  std::vector<std::string_view> cells;
  while (true) {
    std::size_t comma = line.find(',');
    cells.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  // A short line gives empty cells instead of an out-of-range access, and their figures stay
  // absent.
  auto cell = [&](std::size_t i) { return i < cells.size() ? cells[i] : std::string_view(); };

  GpuReading r;
  if (!is_unavailable(cell(0))) r.name = std::string(base::text::trim(cell(0)));
  constexpr double kMiB = 1024.0 * 1024.0;
  // The driver reports MiB: 24576 becomes 24576 * 1048576 = 25769803776 bytes.
  if (auto v = number_cell(cell(1))) r.memory_total_bytes = saturate<std::uint64_t>(*v * kMiB);
  if (auto v = number_cell(cell(2))) r.memory_used_bytes = saturate<std::uint64_t>(*v * kMiB);
  r.utilization_pct = number_cell(cell(3));
  if (auto v = number_cell(cell(4))) r.sm_clock_mhz = saturate<std::uint32_t>(*v);
  r.temperature_c = number_cell(cell(5));
  r.power_w = number_cell(cell(6));
  return r;
}

// The program name is added here, so args holds only its options. A failed start and a non-zero
// exit give the same empty result.
std::optional<std::string> run(io::process::ProcessRunner& runner, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"nvidia-smi"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = runner.run_within(argv, kQueryLimit);
  if (!out.ok() || out->code != 0) return std::nullopt;
  return std::move(out->stdout);
}

// An empty list can mean either that no process was listed or that the query failed; callers
// cannot tell which.
std::vector<std::string> compute_apps(io::process::ProcessRunner& runner) {
  std::vector<std::string> apps;
  auto out = run(runner, {"--query-compute-apps=pid,process_name", "--format=csv,noheader"});
  if (!out) return apps;
  std::string_view rest = *out;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = base::text::trim(rest.substr(0, nl));
    if (!line.empty()) apps.emplace_back(line);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return apps;
}

std::optional<GpuIdentity> parse_identity(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view line = text.substr(0, text.find('\n'));
  std::vector<std::string_view> cells;
  for (std::size_t comma; (comma = line.find(',')) != std::string_view::npos; line.remove_prefix(comma + 1))
    cells.push_back(line.substr(0, comma));
  cells.push_back(line);
  // Three cells are the minimum, and further ones are ignored. An unreadable third cell does not
  // reject the line; the count stays 1.
  if (cells.size() < 3) return std::nullopt;
  GpuIdentity id{std::string(base::text::trim(cells[0])), std::string(base::text::trim(cells[1])), 1};
  if (auto n = base::text::parse_u32(base::text::trim(cells[2]))) id.count = *n;
  return id;
}

// Searches the whole text, so the key may stand in the middle of a line; the version is the word
// after it.
std::optional<std::string> parse_cuda_version(std::string_view text) {
  constexpr std::string_view kKey = "CUDA Version:";
  std::size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view word = first_word(text.substr(at + kKey.size()));
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

std::optional<double> parse_clock_max(std::string_view text) {
  auto v = read_number(base::text::trim(text.substr(0, text.find('\n'))));
  // "inf" reads as a number, but no clock is infinite: only a finite positive value is one.
  if (!v || !(*v > 0) || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Walks the report line by line, with inside marking the reasons section. The answer is true if
// any of the three named reasons is active, false if some were seen but none active, and absent if
// none was seen.
std::optional<bool> parse_throttle_thermal(std::string_view text) {
  bool inside = false, found = false, thermal = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = base::text::trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // This longer heading also begins with the shorter one tested next, so it must be tested first
    // or the counters would be read as reasons.
    if (line.starts_with("Clocks Event Reasons Counters")) {
      inside = false;
    } else if (line.starts_with("Clocks Event Reasons")) {
      inside = true;
    } else if (std::size_t colon = line.find(':'); colon == std::string_view::npos) {
      // A non-empty line without a colon is taken as the next heading and closes the section;
      // blank lines do not.
      if (!line.empty()) inside = false;
    } else if (inside) {
      std::string_view name = base::text::trim(line.substr(0, colon));
      std::string_view value = base::text::trim(line.substr(colon + 1));
      // Other values are skipped before found is set, so a reason reported as unsupported does not
      // count as inactive.
      if (value != "Active" && value != "Not Active") continue;
      if (name == "SW Thermal Slowdown" || name == "HW Thermal Slowdown" || name == "HW Power Brake Slowdown") {
        found = true;
        thermal = thermal || value == "Active";
      }
    }
  }
  if (!found) return std::nullopt;
  return thermal;
}

}  // namespace telemetry::nvidia
