/*
 * Folds the three ways a command line can end, an Exit carrying text, a parse the record reader
 * refuses and a finished record, into one Parsed for tests to compare.
 */
#include "args_support.hpp"

namespace testsupport {

Parsed parse_line(const std::vector<std::string>& words, bool colour) {
  args::Style style{colour, 100};
  auto line = args::parse_line(words, style, style);
  auto& r = line.result;
  Parsed p;
  if (auto* exit = std::get_if<args::Exit>(&r)) {
    p.status = exit->status;
    (exit->to_stderr ? p.err : p.out) = exit->text;
    return p;
  }
  auto cli = args::read_cli(std::get<args::Matches>(r));
  if (!cli) {
    p.status = 2;
    p.err = cli.error().message;
    return p;
  }
  p.status = 0;
  p.cli = std::move(*cli);
  return p;
}

}  // namespace testsupport
