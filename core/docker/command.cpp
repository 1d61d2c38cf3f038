#include "core/docker/command.hpp"

#include "core/docker/quote.hpp"

namespace docker::command {

namespace {

struct Word {
  std::string text;
  bool raw = false;  // shell syntax that must reach the shell unquoted
};

// Whether `path` is `home` or lies below it. A mere text prefix is not enough:
// /home/annie is not under /home/ann, and writing it as `$HOMEie` would name another
// variable.
// `home` is given without trailing slashes; the root is never replaced.
bool under(std::string_view path, std::string_view home) {
  if (home.empty() || !path.starts_with(home)) return false;
  return path.size() == home.size() || path[home.size()] == '/';
}

std::vector<Word> words(const DockerCommand& c, bool portable, std::string_view home, std::string_view replacement) {
  while (home.ends_with('/')) home.remove_suffix(1);
  std::vector<Word> w;
  auto add = [&](std::string text) { w.push_back({std::move(text), false}); };
  add("docker");
  add("run");
  if (c.detach) add("-d");
  if (c.entrypoint) {
    add("--entrypoint");
    add(*c.entrypoint);
  }
  if (c.privileged) add("--privileged");
  for (const auto& f : c.device_flags) add(f);
  add(fmt::format("--ipc={}", c.ipc));
  add(fmt::format("--shm-size={}", c.shm_size));
  add(fmt::format("--network={}", c.network));
  if (c.user) {
    add("--user");
    if (portable)
      w.push_back({"$(id -u):$(id -g)", true});
    else
      add(fmt::format("{}:{}", c.user->first, c.user->second));
    // The host's account files let the engine resolve the numeric user it runs as.
    add("-v");
    add("/etc/passwd:/etc/passwd:ro");
    add("-v");
    add("/etc/group:/etc/group:ro");
  }
  for (const auto& o : c.security_opts) {
    add("--security-opt");
    add(o);
  }
  for (const auto& cap : c.cap_add) add(fmt::format("--cap-add={}", cap));
  for (const auto& u : c.ulimits) {
    add("--ulimit");
    add(u);
  }
  for (const auto& d : c.devices) {
    add("--device");
    add(d);
  }
  if (c.memory) add(fmt::format("--memory={}", *c.memory));
  for (const auto& [k, v] : c.labels) {
    add("--label");
    add(fmt::format("{}={}", k, v));
  }
  if (c.remove) add("--rm");
  if (c.restart) {
    add("--restart");
    add(*c.restart);
  }
  add("--name");
  add(c.name);
  for (const auto& [k, v] : c.env) {
    add("-e");
    add(fmt::format("{}={}", k, v));
  }
  for (const auto& [host, container] : c.volumes) {
    add("-v");
    if (portable && under(host, home)) {
      // Only the replacement is left to the shell; the rest is quoted when it needs to
      // be, so a blank or a `$` in the path cannot split the word or expand.
      std::string rest = fmt::format("{}:{}", std::string_view(host).substr(home.size()), container);
      w.push_back({std::string(replacement) + quote::shell_quote(rest), true});
    } else {
      add(fmt::format("{}:{}", host, container));
    }
  }
  add(c.image);
  for (const auto& a : c.command) add(a);
  return w;
}

std::string join(const std::vector<Word>& w) {
  std::string out;
  for (const auto& word : w) {
    if (!out.empty()) out += ' ';
    out += word.raw ? word.text : quote::shell_quote(word.text);
  }
  return out;
}

}  // namespace

std::vector<std::string> DockerCommand::to_argv() const {
  std::vector<std::string> out;
  for (auto& w : words(*this, false, {}, {})) out.push_back(std::move(w.text));
  return out;
}

std::string DockerCommand::display() const { return join(words(*this, false, {}, {})); }

std::string DockerCommand::display_portable(std::string_view home, std::string_view replacement) const {
  return join(words(*this, true, home, replacement));
}

}  // namespace docker::command
