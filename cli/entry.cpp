#include "cli/entry.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/args/help.hpp"
#include "cli/args/tree.hpp"
#include "cli/dispatch.hpp"
#include "base/error.hpp"

namespace entry {

namespace {

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::uint8_t run(int argc, char** argv) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  args::Style out = args::style_for(STDOUT_FILENO);
  args::Style err = args::style_for(STDERR_FILENO);

  auto tree = args::build_tree();
  auto parsed = args::parse(*tree, words, out, err);
  if (auto* exit = std::get_if<args::Exit>(&parsed)) {
    write(exit->to_stderr ? stderr : stdout, exit->text);
    return static_cast<std::uint8_t>(exit->status);
  }
  auto cli = args::read_cli(std::get<args::Matches>(parsed));
  if (!cli) {
    // The usage comes from a fresh tree: the first one holds this parse's state.
    auto fresh = args::build_tree();
    write(stderr, args::usage_error(*fresh, cli.error().message, err));
    return 2;
  }

  // The only effect of --config-dir: every reader of the configuration directory,
  // and every child started later, sees it through the environment.
  if (cli->config_dir) setenv("CORVANECTL_CONFIG_DIR", cli->config_dir->c_str(), 1);

  return dispatch::finish(dispatch::dispatch(std::move(cli->command)));
}

}  // namespace entry
