#pragma once
// A fake `docker` first on PATH that logs every argument vector it is given and answers per
// subcommand from files the test writes: `<sub>.out` and `<sub>.err` are printed, `<sub>.code`
// is the exit status (0 without one), and `<sub>.hang` makes it wait
// until `release` (20 s at most).

#include <filesystem>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace testsupport {

class FakeDocker {
 public:
  FakeDocker() : path_(dir_.path() / "bin") {
    write_file(dir_ / "bin/docker",
               "#!/bin/sh\n"
               "d='" + dir_.path().string() + "'\n"
               // One write a call: docker calls that run at once (a vitals probe beside a
               // request's) must not interleave their words in the log.
               "line=''; us=$(printf '\\037'); for a in \"$@\"; do line=\"$line$a$us\"; done\n"
               "printf '%s\\n' \"$line\" >> \"$d/argv.log\"\n"
               "i=0; while [ -f \"$d/$1.hang\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
               "[ -f \"$d/$1.out\" ] && cat \"$d/$1.out\"\n"
               "[ -f \"$d/$1.err\" ] && cat \"$d/$1.err\" >&2\n"
               "[ -f \"$d/$1.code\" ] && exit \"$(cat \"$d/$1.code\")\"\n"
               "exit 0\n",
               true);
  }

  // The answer to `docker <sub> ...`.
  void answer(const std::string& sub, const std::string& out, int code = 0, const std::string& err = "") {
    write_file(dir_ / (sub + ".out"), out);
    write_file(dir_ / (sub + ".err"), err);
    write_file(dir_ / (sub + ".code"), std::to_string(code));
  }
  void hang(const std::string& sub) { write_file(dir_ / (sub + ".hang"), ""); }
  void release(const std::string& sub) { std::filesystem::remove(dir_ / (sub + ".hang")); }
  // Forgets the calls so far.
  void clear() { std::filesystem::remove(dir_ / "argv.log"); }
  // The directory the fake is in, for the PATH of a child given its own environment.
  std::filesystem::path bin() const { return dir_ / "bin"; }

  // Every call so far, program name first.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    if (!std::filesystem::exists(dir_ / "argv.log")) return out;
    std::string log = read_file(dir_ / "argv.log");
    std::size_t start = 0;
    while (start < log.size()) {
      std::size_t nl = log.find('\n', start);
      std::string line = log.substr(start, nl - start);
      std::vector<std::string> argv{"docker"};
      std::size_t w = 0;
      while (w < line.size()) {
        std::size_t sep = line.find('\037', w);
        argv.push_back(line.substr(w, sep - w));
        w = sep + 1;
      }
      out.push_back(std::move(argv));
      start = nl + 1;
    }
    return out;
  }

 private:
  TempDir dir_;
  PathPrefix path_;
};

}  // namespace testsupport
