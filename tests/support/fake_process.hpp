#pragma once
// A scripted ProcessRunner for tests: records every argument vector it is given and answers
// with canned outputs. Header-only: support sources are linked into every test executable,
// this one needs core.

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/io/fs.hpp"
#include "core/io/process.hpp"

namespace testsupport {

class ScriptedRunner : public io::process::ProcessRunner {
 public:
  struct Reply {
    int code = 0;
    std::string out;
    std::string err;
    // When set, the program "cannot start": run fails with "failed to run `{}`".
    bool missing = false;
  };
  struct Call {
    std::vector<std::string> argv;
    bool streaming = false;
  };

  static Reply ok(std::string out = "") { return Reply{0, std::move(out), "", false}; }
  static Reply exit(int code, std::string err = "") { return Reply{code, "", std::move(err), false}; }
  static Reply not_found() { return Reply{0, "", "", true}; }

  // Replies for this exact argument vector, used in order; the last one repeats.
  ScriptedRunner& on(std::vector<std::string> argv, Reply reply) {
    std::lock_guard lock(mu_);
    scripts_[std::move(argv)].push_back(std::move(reply));
    return *this;
  }
  // Replies for any vector whose program (first element) is `program` and that has no
  // exact script; used in order, the last one repeats.
  ScriptedRunner& on_program(std::string program, Reply reply) {
    std::lock_guard lock(mu_);
    programs_[std::move(program)].push_back(std::move(reply));
    return *this;
  }
  // The reply for anything else; without one, unscripted programs cannot start.
  ScriptedRunner& otherwise(Reply reply) {
    std::lock_guard lock(mu_);
    default_ = std::move(reply);
    return *this;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::vector<std::string>> argvs() const {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls_) out.push_back(c.argv);
    return out;
  }

  base::Result<io::process::ProcessOutput> run(const std::vector<std::string>& argv) override {
    Reply r = BASE_TRY(answer(argv, false));
    return io::process::ProcessOutput{r.out, r.err, r.code};
  }
  base::Result<int> run_streaming(const std::vector<std::string>& argv) override {
    Reply r = BASE_TRY(answer(argv, true));
    return r.code;
  }

 private:
  static Reply take(std::deque<Reply>& q) {
    Reply r = q.front();
    if (q.size() > 1) q.pop_front();
    return r;
  }

  base::Result<Reply> answer(const std::vector<std::string>& argv, bool streaming) {
    if (argv.empty()) return base::fail(base::Error("empty argv"));
    std::lock_guard lock(mu_);
    calls_.push_back({argv, streaming});
    std::optional<Reply> r;
    if (auto it = scripts_.find(argv); it != scripts_.end()) r = take(it->second);
    else if (auto pit = programs_.find(argv.front()); pit != programs_.end()) r = take(pit->second);
    else r = default_;
    if (!r || r->missing) {
      return base::fail(io::fs::os_error(ENOENT).context("failed to run `" + argv.front() + "`"));
    }
    return *r;
  }

  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::deque<Reply>> scripts_;
  std::map<std::string, std::deque<Reply>> programs_;
  std::optional<Reply> default_;
  std::vector<Call> calls_;
};

}  // namespace testsupport
