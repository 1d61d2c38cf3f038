#include "cli/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/discovery/fabric/platform.hpp"
#include "agent/runtime/allocator.hpp"
#include "cli/args/help.hpp"
#include "cli/args/tree.hpp"
#include "cli/commands/context.hpp"
#include "cli/dispatch.hpp"
#include "base/error.hpp"
#include "core/config.hpp"
#include "core/io/context.hpp"

namespace entry {

namespace {

// A standard stream that was closed when the process started keeps its descriptor taken by
// /dev/null opened for reading only: a file opened later can then never become "standard
// output" and receive what was printed, and writes to the stream still fail as they should.
void hold_closed_standard_streams() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      (void)dup2(held, fd);
      close(held);
    }
  }
}

// What a command reaches the machine through. The agent leaves its blocking jobs unjoined at
// the exit (a job wedged on a child must not hold it up), and such a job goes on reaching the
// machine through these until the process ends: made once, reachable from here, never
// destroyed, so that a job finishing after the command returned finds them whole.
struct Process {
  io::context::StdHostContext host;
  std::unique_ptr<fabric::FabricProvider> interfaces;
  std::optional<commands::Context> ctx;
};
Process* process = nullptr;

}  // namespace

std::uint8_t run(int argc, char** argv) {
  hold_closed_standard_streams();
  runtime::restore_callers_tunables();
  // No thread runs yet: the environment is read here, once.
  io::env::Environment env = io::env::Environment::capture();
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  args::Style out = args::style_for(STDOUT_FILENO, env);
  args::Style err = args::style_for(STDERR_FILENO, env);

  args::ParsedLine line = args::parse_line(words, out, err);
  auto& parsed = line.result;
  auto* exit = std::get_if<args::Exit>(&parsed);
  std::optional<base::Result<args::Cli, args::ReadError>> cli;
  if (!exit) cli = args::read_cli(std::get<args::Matches>(parsed));

  // The only effect of --config-dir: the configuration directory is settled from the
  // environment, and every child started later sees it there too.
  if (cli && *cli && (*cli)->config_dir) {
    setenv(config::kConfigDirVariable, (*cli)->config_dir->c_str(), 1);
    env.set(config::kConfigDirVariable, (*cli)->config_dir->string());
  }
  process = new Process{io::context::StdHostContext(std::move(env)), nullptr, std::nullopt};
  auto& host = process->host;

  if (exit) {
    if (exit->to_stderr)
      host.err(exit->text);
    else
      host.out(exit->text);
    return dispatch::settle(host, static_cast<std::uint8_t>(exit->status));
  }
  if (!*cli) {
    // The usage comes from a fresh tree: the first one holds this parse's state.
    auto fresh = args::build_tree();
    host.err(args::usage_error(*fresh, cli->error().message, err));
    return 2;
  }
  process->interfaces = fabric::platform::provider(host.processes());
  auto& ctx = process->ctx.emplace(commands::Context{host, config::config_dir(host.env()), process->interfaces.get()});
  return dispatch::finish(host, dispatch::dispatch(ctx, std::move((*cli)->command)));
}

}  // namespace entry
