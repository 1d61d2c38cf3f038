// What an idle agent costs in memory: `agent run` started with its own config dir and
// free ports, left to settle with no browser connected, then its resident set read from
// /proc. The figure is reported as the counter `rss_kb` (goal: at most 9 MB); bench/agent_rss_map.sh
// shows which mappings it lies in.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One kB figure of /proc/<pid>/status (VmRSS, RssAnon, RssFile); 0 when it cannot be read.
long status_kb(const std::string& status, const std::string& key) {
  auto at = status.find(key + ":");
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + key.size() + 1, nullptr, 10);
}

void BM_AgentIdleRss(benchmark::State& state) {
  char tmpl[] = "/tmp/corvanectl-rss-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "bin");
  {
    std::ofstream docker(dir / "bin/docker");
    docker << "#!/bin/sh\n[ \"$1\" = info ] && { echo 24.0.7; exit 0; }\nexit 1\n";
  }
  fs::permissions(dir / "bin/docker", fs::perms::owner_all);
  std::string log = (dir / "agent.log").string();
  for (auto _ : state) {
    std::vector<std::string> args{CORVANECTL_EXE, "agent", "run", "--port", std::to_string(free_port()),
                                  "--peer-port", std::to_string(free_port()), "--log-file", log,
                                  // The responder would speak on every interface of the machine.
                                  "--no-discovery"};
    std::vector<std::string> env{"CORVANECTL_CONFIG_DIR=" + (dir / "config").string(),
                                 "HOME=" + (dir / "home").string(), "PATH=" + (dir / "bin").string() + ":/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
      state.SkipWithError("could not start the agent");
      break;
    }
    // Settled: the banner is out and the agent has idled a while.
    bool started = false;
    for (int i = 0; i < 1000 && !(started = slurp(log).find("peer channel on ") != std::string::npos); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    ::kill(pid, SIGINT);
    int exit_status = 0;
    ::waitpid(pid, &exit_status, 0);
    long kb = status_kb(status, "VmRSS");
    if (!started || kb == 0) {
      state.SkipWithError(started ? "no resident set figure" : "the agent did not finish starting");
      break;
    }
    state.counters["rss_kb"] = static_cast<double>(kb);
    // Where it lies: the process's own data, and the mapped pages of the program and libraries.
    state.counters["anon_kb"] = static_cast<double>(status_kb(status, "RssAnon"));
    state.counters["file_kb"] = static_cast<double>(status_kb(status, "RssFile"));
  }
  fs::remove_all(dir);
}

BENCHMARK(BM_AgentIdleRss)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
