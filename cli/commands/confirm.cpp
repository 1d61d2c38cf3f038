/*
 * Reads and judges the answer to a yes-or-no question and words the outcome of a pairing.
 * `read_answer` gives an empty string at the end of input, which `is_yes` takes as no, so a closed
 * input never confirms anything.
 */
#include "cli/commands/confirm.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/io/fs.hpp"
#include "core/logs.hpp"

namespace commands::confirm {

namespace {

// Byte by byte, so nothing past the line is taken from standard input.
base::Result<std::optional<std::string>> stdin_line() {
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // A signal that interrupts the read is not a failure, so the same byte is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(io::fs::os_error(errno));
    // A last line without a line feed still counts: "y" and then the end gives "y", while the end
    // alone gives no value.
    if (n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(std::move(line));
    if (c == '\n') return std::optional<std::string>(std::move(line));
    line.push_back(c);
  }
}

}  // namespace

bool is_yes(std::string_view answer) {
  std::string_view a = base::text::trim(answer);
  return a == "yes" || a == "y" || a == "Y";
}

base::Result<std::string> read_answer(const Context& c) {
  auto line = c.read_line ? c.read_line() : stdin_line();
  if (!line) return base::fail(std::move(line).error().context("reading confirmation"));
  return line->value_or(std::string());
}

std::string shown(const fleet::DisplayName& name) { return logs::sanitize(name.str()); }

std::string paired_lines(const fleet::DisplayName& name, const fleet::NodeId& node) {
  const std::string who = shown(name);
  return fmt::format(
      "Paired with {} ({}).\n"
      "  {} has to have accepted too. If it said \"Nothing was trusted\",\n"
      "  pair again \u2014 otherwise it will look unreachable from here.\n",
      who, node.short_form(), who);
}

}  // namespace commands::confirm
