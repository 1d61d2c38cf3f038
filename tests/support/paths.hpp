#pragma once
// Test support: scratch directories and fake executables first on PATH.

#include <filesystem>
#include <string>

namespace testsupport {

// A fresh directory removed (with its contents) when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `path` (creating parent directories) and optionally marks it executable.
void write_file(const std::filesystem::path& path, const std::string& text, bool executable = false);
std::string read_file(const std::filesystem::path& path);
// The permission and special bits of a file (links followed).
unsigned mode_of(const std::filesystem::path& path);
// `text` with each "FILE" in it replaced by `file`: an expected message that names a file.
std::string naming(std::string text, const std::filesystem::path& file);

// Puts `dir` first on PATH for the life of the object, restoring the old value after.
class PathPrefix {
 public:
  explicit PathPrefix(const std::filesystem::path& dir);
  ~PathPrefix();
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

// Sets an environment variable for the life of the object (unset when value is null).
class EnvVar {
 public:
  EnvVar(const char* name, const char* value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Result of running the built corvanectl executable.
struct ExeResult {
  int status = -1;
  std::string out, err;
};
// Runs the built corvanectl with `args` (shell words, already quoted by the caller)
// and optional environment assignments prefixed (e.g. "FOO=1 ").
ExeResult run_corvanectl(const std::string& args, const std::string& env_prefix = "");

}  // namespace testsupport
