#include "cli/commands/agent.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "agent/identity/token.hpp"
#include "cli/commands/service.hpp"
#include "cli/config.hpp"
#include "cli/doctor.hpp"
#include "core/io/fs.hpp"
#include "core/platform.hpp"

namespace commands::agent {

namespace stdfs = std::filesystem;

namespace {

// A plain blocking connect: on loopback it connects or is refused at once. The socket is
// closed again before returning; only the outcome matters.
base::Status connect_loopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(io::fs::os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  int err = rc == 0 ? 0 : errno;
  close(fd);
  if (err != 0) return base::fail(io::fs::os_error(err));
  return {};
}

void put(std::FILE* out, const std::string& text) { std::fwrite(text.data(), 1, text.size(), out); }

}  // namespace

base::Status token(const args::AgentTokenArgs& options) {
  stdfs::path dir = BASE_TRY(config::config_dir());
  BASE_TRY(config::ensure_config_dir(dir));
  std::string value;
  if (options.rotate) {
    value = BASE_TRY(::token::rotate(dir));
    std::fputs("token rotated — any browser already paired must be given the new one\n", stderr);
    std::fflush(stderr);
  } else {
    value = BASE_TRY(::token::load_or_create(dir));
  }
  put(stdout, value + "\n");
  std::fflush(stdout);
  return {};
}

StatusProbes host_probes() {
  StatusProbes p;
  p.installed_unit = []() -> std::optional<stdfs::path> {
    auto home = platform::home_dir();
    if (!home) return std::nullopt;
    return service::installed_unit_path([](const stdfs::path& f) { return stdfs::exists(f); }, *home,
                                        service::owner_uid(*home));
  };
  return p;
}

std::string not_running_hints(std::uint16_t port, bool installed) {
  const bool standard = port == args::kBrowserPort;
  std::string suffix = standard ? "" : fmt::format(" --port {}", port);
  std::string out;
  if (standard) out += "if you installed it on another port, check that one:\n  corvanectl agent status --port <PORT>\n";
  if (installed) {
    out += fmt::format("a service IS installed here but nothing is listening.\n  Start it with:  corvanectl agent install{}\n",
                       suffix);
  } else {
    out += fmt::format(
        "no service is installed on this machine.\n  Install and start one with:  corvanectl agent install{}\n", suffix);
  }
  out += fmt::format("or run it in this terminal, for as long as it stays open:\n  corvanectl agent run{}\n", suffix);
  return out;
}

base::Status status(const args::AgentStatusArgs& options, const StatusProbes& probes, std::FILE* out) {
  std::string address = fmt::format("127.0.0.1:{}", options.port);
  if (auto browser = connect_loopback(options.port); !browser) {
    put(out, fmt::format("agent: not running on {} ({})\n", address, browser.error()));
    bool installed = probes.installed_unit && probes.installed_unit().has_value();
    put(out, not_running_hints(options.port, installed));
    std::fflush(out);
    return base::fail(base::Error::format("no agent is listening on {}", address));
  }
  put(out, fmt::format("agent: running (listening on {})\n", address));
  if (doctor::port_answers(probes.peer_port, probes.peer_timeout)) {
    put(out, fmt::format("peer channel: accepting on {}\n", probes.peer_port));
  } else {
    put(out, fmt::format("peer channel: NOT listening on {}\n"
                         "  Other machines cannot join or reach this one. The agent itself is\n"
                         "  fine — this is a second listener, and it retries, so the usual\n"
                         "  cause is that something else still holds the port.\n"
                         "  See why with the agent's log; it names the reason once.\n",
                         probes.peer_port));
  }
  std::fflush(out);
  return {};
}

base::Status status(const args::AgentStatusArgs& options) { return status(options, host_probes(), stdout); }

}  // namespace commands::agent
