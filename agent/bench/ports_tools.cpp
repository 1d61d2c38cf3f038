// The engine's own tools (recipe sync, gate list, gate schema) and the benchmark child,
// as the standard ports run them.
#include "agent/bench/ports_std.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/io/fs.hpp"
#include "core/io/spawn.hpp"
#include "protocol/json/reader.hpp"

namespace bench::ports_std {

namespace stdfs = std::filesystem;

namespace {

// Holds both ends of one pipe, with -1 for an end that is not open. The destructor closes whatever
// is left on each way out, so a copy of this struct would close the same descriptors twice.
struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  int open() {
    int fds[2];
    // Close-on-exec keeps these ends out of other programs the agent starts meanwhile; a stray
    // copy of a write end there would hold back the end of file that the reader waits for.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read = fds[0];
    write = fds[1];
    return 0;
  }
  void close_write() {
    ::close(write);
    write = -1;
  }
};

// Reads both pipes to their end at once, so a tool that fills one while we wait on the
// other cannot stall.
void drain(Pipe& out, Pipe& err, std::string& out_text, std::string& err_text) {
  std::array<char, 8192> buf{};
  std::array<pollfd, 2> fds{pollfd{out.read, POLLIN, 0}, pollfd{err.read, POLLIN, 0}};
  std::string* sinks[2] = {&out_text, &err_text};
  int open = 2;
  while (open > 0) {
    // There is no time limit. A signal restarts the wait, while another poll failure ends the
    // reading with the text gathered so far.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll skips entries with a negative descriptor, so a finished pipe stops waking the loop
        // while the other is still read. The descriptor itself stays open until its Pipe is
        // destroyed.
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

// Starts the program, drains both pipes and only then waits for it. The out pipe's text is the
// result on success; on failure it is dropped, and the trimmed err text goes into the error after
// the command line.
base::Result<std::string> run_tool(const std::vector<std::pair<std::string, std::string>>& env,
                                   const stdfs::path& program, const std::vector<std::string>& args) {
  auto cannot_start = [&](base::Error cause) {
    return base::fail(std::move(cause).context(fmt::format("running {} {}", program.string(), debug_list(args))));
  };
  Pipe out, err;
  if (int e = out.open()) return cannot_start(io::fs::os_error(e));
  if (int e = err.open()) return cannot_start(io::fs::os_error(e));
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  io::spawn::Spec spec{argv, env, {}, out.write, err.write};
  auto child = io::spawn::start(spec);
  // The parent's own write ends must go before draining: a pipe reports its end only once every
  // write end is closed, so drain would otherwise never return.
  out.close_write();
  err.close_write();
  if (!child) return cannot_start(std::move(child).error());
  std::string out_text, err_text;
  drain(out, err, out_text, err_text);
  // Waiting comes after draining, since a child blocked on a full pipe would not exit.
  auto end = io::spawn::wait(*child);
  if (!end) return base::fail(std::move(end).error());
  if (!end->success())
    return base::fail(base::Error::format("{} {}: {}", program.string(), fmt::join(args, " "),
                                          base::text::trim(base::text::from_utf8_lossy(err_text))));
  return base::text::from_utf8_lossy(out_text);
}

// Input of the wrong shape is skipped, not reported: [{"id":"a"},{"id":3},{}] gives just a, and a
// value that is not an array gives an empty list.
std::vector<std::string> gate_ids(const json::Value& list) {
  std::vector<std::string> ids;
  if (list.kind() != json::Kind::Array) return ids;
  for (const auto& element : list.as_array())
    if (const auto* id = element.find("id"); id && id->kind() == json::Kind::String) ids.push_back(id->as_string());
  return ids;
}

std::vector<std::string> schema_param_names(const json::Value& schema) {
  std::vector<std::string> names;
  const json::Value* params = schema.find("params");
  // The second spelling is tried only when the first is absent. A "params" that is present but not
  // an array gives no names, and below a "key" that is not a string hides "name" in the same way.
  if (!params) params = schema.find("parameters");
  if (!params || params->kind() != json::Kind::Array) return names;
  for (const auto& element : params->as_array()) {
    const json::Value* name = element.find("key");
    if (!name) name = element.find("name");
    if (name && name->kind() == json::Kind::String) names.push_back(name->as_string());
  }
  return names;
}

// Keeps the order and the repeats of the keys: a, x, x against the names a, b gives x, x.
std::vector<std::string> missing_params(const std::vector<std::string>& keys, const std::vector<std::string>& names) {
  std::vector<std::string> missing;
  for (const auto& key : keys)
    if (std::find(names.begin(), names.end(), key) == names.end()) missing.push_back(key);
  return missing;
}

base::Result<bool> StdPorts::ensure_recipes(const stdfs::path& engine) {
  if (!config_.sync_recipes) return false;
  std::error_code ec;
  (void)stdfs::status(config_.corvane_home / "corvane-recipes" / "index.json", ec);
  // The index file alone decides. Any error in looking it up, not just its absence, leads to a
  // sync, and the result tells whether the tool ran.
  if (!ec) return false;
  BASE_TRY(run_tool(config_.child_env(agent_), engine, {"sync-recipes"}));
  return true;
}

base::Result<std::vector<std::string>> StdPorts::known_gates(const stdfs::path& engine) {
  auto text = run_tool(config_.child_env(agent_), engine, {"benchmark", "list", "--format", "json"});
  if (!text) return base::fail(std::move(text).error());
  auto value = json::parse(*text);
  if (!value) return base::fail(json::to_error(value.error()).context("benchmark list is not JSON"));
  auto ids = gate_ids(*value);
  // gate_ids returns the same empty list for a reply of the wrong shape and for an empty one, so
  // both become an error here.
  if (ids.empty()) return base::fail(base::Error("benchmark list named no benchmarks"));
  return ids;
}

base::Result<std::vector<std::string>> StdPorts::bad_params(const stdfs::path& engine, std::string_view gate,
                                                            const std::vector<std::string>& keys) {
  if (keys.empty()) return std::vector<std::string>{};
  // The gate lands in the tool's argument list: one shaped like an option must not get there.
  BASE_TRY(ports::check_gate(gate));
  auto text = run_tool(config_.child_env(agent_), engine, {"benchmark", "show", std::string(gate), "--format", "json"});
  if (!text) return base::fail(std::move(text).error());
  auto value = json::parse(*text);
  if (!value) return base::fail(json::to_error(value.error()).context("benchmark schema is not JSON"));
  // A schema without a parameter list yields no names, so every key comes back as bad.
  return missing_params(keys, schema_param_names(*value));
}

base::Result<ports::Spawned> StdPorts::spawn(const ports::ChildSpec& spec) {
  return supervise::spawn(children_, spec);
}

base::Result<ports::WaitEnd> StdPorts::wait(const ports::Spawned& child, const ports::ChildSpec& spec,
                                            const ports::CancelFlag& cancel, const ports::OnEvent& on_event) {
  return supervise::wait(children_, supervise::Timing{supervise::kPoll, grace_}, child, spec, cancel, on_event);
}

void StdPorts::kill(const ports::Spawned& child) { supervise::kill(children_, child); }

}  // namespace bench::ports_std
