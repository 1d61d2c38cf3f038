#pragma once
// The host context for tests: scripted processes, files in memory (or the real ones, for a
// test that works in a scratch directory), an environment of the test's choosing, a clock
// that records its sleeps without waiting, output kept as text, and free space and open
// ports as set. Header-only: support sources are linked into every test executable, this
// one needs core.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/io/context.hpp"
#include "support/fake_fs.hpp"
#include "support/fake_process.hpp"

namespace testsupport {

class FakeHost : public io::context::HostContext {
 public:
  ScriptedRunner runner;
  MemoryFileSystem memory;
  io::env::Environment environment;
  std::string out_text, err_text;
  // Every write to standard output fails once this is set.
  bool out_broken = false;
  std::vector<std::chrono::milliseconds> slept;
  std::chrono::system_clock::time_point clock{};
  std::optional<std::uint64_t> free = 100ull << 30;
  std::set<std::uint16_t> open_ports;
  std::optional<platform::PosixUser> ids = platform::PosixUser{1000, 1000};
  // The command lines of the processes running here.
  std::vector<std::vector<std::string>> running;

  FakeHost() = default;
  // The same host with another program runner; output, clock and the rest are shared
  // with `base`.
  FakeHost(FakeHost& base, io::process::ProcessRunner& other) : delegate_(&base), processes_(&other) {}

  // Reads and writes real files from now on.
  FakeHost& real_files() {
    files_ = &real_;
    return *this;
  }
  FakeHost& use_runner(io::process::ProcessRunner& other) {
    processes_ = &other;
    return *this;
  }

  io::fs::FileSystem& files() override { return delegate_ ? delegate_->files() : *files_; }
  io::process::ProcessRunner& processes() override { return *processes_; }
  const io::env::Environment& env() const override { return delegate_ ? delegate_->env() : environment; }
  std::chrono::system_clock::time_point now() override { return self().clock; }
  void sleep(std::chrono::milliseconds d) override {
    self().slept.push_back(d);
    self().clock += d;
  }
  void out(std::string_view text) override {
    if (self().out_broken) {
      if (!self().failure_) self().failure_ = base::Error("standard output could not be written");
      return;
    }
    self().out_text += text;
  }
  void err(std::string_view text) override { self().err_text += text; }
  std::optional<base::Error> out_failure() const override {
    return delegate_ ? delegate_->out_failure() : failure_;
  }
  std::optional<std::uint64_t> free_bytes(const std::filesystem::path&) override { return self().free; }
  bool port_answers(std::uint16_t port, std::chrono::milliseconds) override { return self().open_ports.count(port) != 0; }
  base::Status connect_loopback(std::uint16_t port, std::chrono::milliseconds) override {
    if (self().open_ports.count(port) != 0) return {};
    return base::fail(io::fs::os_error(ECONNREFUSED));
  }
  std::optional<platform::PosixUser> user() override { return self().ids; }
  std::vector<std::vector<std::string>> command_lines() override { return self().running; }

 private:
  FakeHost& self() { return delegate_ ? *delegate_ : *this; }

  FakeHost* delegate_ = nullptr;
  io::process::ProcessRunner* processes_ = &runner;
  io::fs::FileSystem* files_ = &memory;
  io::fs::StdFileSystem real_;
  std::optional<base::Error> failure_;
};

}  // namespace testsupport
