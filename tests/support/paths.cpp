/*
 * Gives tests scratch files, temporary environment changes and one-shot runs of the built
 * executable. Directories and variables are put back by destructors, so the objects' lifetimes set
 * how long a change lasts. The environment belongs to the whole process, so overlapping overrides
 * of one variable must end in reverse order to restore the first value.
 */
#include "support/paths.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, hence a writable string.
  std::string tmpl = (fs::temp_directory_path() / "corvanectl-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; open them up so removal succeeds.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Each directory is opened up before the iterator steps into it. Links are skipped because
    // chmod would follow them and change a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& text, bool executable) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  {
    // The inner scope closes the stream before chmod; a file still open for writing cannot be
    // executed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (executable) chmod(path.c_str(), 0755);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

PathPrefix::PathPrefix(const fs::path& dir) {
  if (const char* p = std::getenv("PATH")) {
    old_ = p;
    had_ = true;
  }
  // With PATH unset the value is `dir` alone, since a trailing colon would add the current
  // directory to the search.
  std::string value = dir.string() + (had_ ? ":" + old_ : "");
  setenv("PATH", value.c_str(), 1);
}

PathPrefix::~PathPrefix() {
  if (had_) setenv("PATH", old_.c_str(), 1);
  else unsetenv("PATH");
}

EnvVar::EnvVar(const char* name, const char* value) : name_(name) {
  if (const char* p = std::getenv(name)) {
    old_ = p;
    had_ = true;
  }
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

EnvVar::~EnvVar() {
  if (had_) setenv(name_.c_str(), old_.c_str(), 1);
  else unsetenv(name_.c_str());
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string naming(std::string text, const std::filesystem::path& file) {
  // Moving past the inserted path keeps a "FILE" within it from being replaced again.
  for (std::size_t at = 0; (at = text.find("FILE", at)) != std::string::npos; at += file.string().size())
    text.replace(at, 4, file.string());
  return text;
}

ExeResult run_corvanectl(const std::string& args, const std::string& env_prefix) {
  TempDir dir;
  std::string cmd = env_prefix + "'" CORVANECTL_EXE "' " + args + " >'" + (dir / "out").string() +
                    "' 2>'" + (dir / "err").string() + "' </dev/null";
  int raw = std::system(cmd.c_str());
  ExeResult r;
  // -1 also covers a shell that could not be started.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(dir / "out");
  r.err = read_file(dir / "err");
  return r;
}

}  // namespace testsupport
