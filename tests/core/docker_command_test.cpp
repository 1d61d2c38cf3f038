/*
 * Checks how a DockerCommand is turned into words and into text that can be pasted into a shell.
 * One sample command goes through to_argv, which gives raw words, display, which quotes them, and
 * display_portable, which also swaps the user ids and the home directory for shell expressions.
 * The quoting rule is tested by itself first, since the display forms show the same quoting.
 */
#include "core/docker/command.hpp"

#include <gtest/gtest.h>

#include "core/docker/quote.hpp"

namespace {

using docker::command::DockerCommand;
using docker::quote::shell_quote;

// An empty word needs quotes or it would vanish. A single quote cannot be escaped inside single
// quotes, so "it's" closes them, adds the quote in double quotes and opens them again. A tilde is
// quoted because the shell could expand it, and non-ASCII bytes are quoted as well.
TEST(ShellQuote, QuotesOnlyWhatNeedsIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"seccomp=unconfined", "seccomp=unconfined"},
      {"memlock=-1:-1", "memlock=-1:-1"},
      {"a+b,c@d_e/f.g", "a+b,c@d_e/f.g"},
      {"it's", "'it'\"'\"'s'"},
      {"a b", "'a b'"},
      {"$HOME", "'$HOME'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"~", "'~'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shell_quote(in), want) << in;
}

// The variables and volumes are listed out of order on purpose of the checks below: output puts A
// before Z and /data before /home. The empty entrypoint still yields its flag and an empty word.
// The last two fields must not reach any output.
DockerCommand sample() {
  DockerCommand c;
  c.detach = true;
  c.entrypoint = "";
  c.device_flags = {"--gpus", "all"};
  c.ipc = "host";
  c.shm_size = "32gb";
  c.network = "host";
  c.user = {{501, 20}};
  c.security_opts = {"no-new-privileges"};
  c.cap_add = {"IPC_LOCK"};
  c.ulimits = {"memlock=-1:-1"};
  c.devices = {"/dev/infiniband"};
  c.labels = {{"io.corvanectl.managed", "1"}, {"io.corvanectl.recipe", "m"}};
  c.remove = true;
  c.name = "corvane-m";
  c.env = {{"Z", "last"}, {"A", "a b"}};
  c.volumes = {{"/home/ann/.cache/huggingface", "/cache/huggingface"}, {"/data/x y", "/x"}};
  c.image = "img:1";
  c.command = {"cor", "serve", "org/model", "--port", "8000"};
  c.unmapped = {{"secret_unmapped", "1"}};
  c.unknown_keys = {"secret_unknown"};
  return c;
}

// Compares the complete list, so moving a single flag fails. The three options added here have
// places of their own: --privileged before the GPU flags, --memory after the devices and --restart
// after --rm. Words are raw at this stage, so "A=a b" has no quotes.
TEST(DockerCommandForms, WordsInTheirFixedOrder) {
  DockerCommand c = sample();
  c.memory = "64g";
  c.restart = "no";
  c.privileged = true;
  EXPECT_EQ(c.to_argv(),
            (std::vector<std::string>{"docker", "run", "-d", "--entrypoint", "", "--privileged", "--gpus", "all",
                                      "--ipc=host", "--shm-size=32gb", "--network=host", "--user", "501:20", "-v",
                                      "/etc/passwd:/etc/passwd:ro", "-v", "/etc/group:/etc/group:ro",
                                      "--security-opt", "no-new-privileges", "--cap-add=IPC_LOCK", "--ulimit",
                                      "memlock=-1:-1", "--device", "/dev/infiniband", "--memory=64g", "--label",
                                      "io.corvanectl.managed=1", "--label", "io.corvanectl.recipe=m", "--rm",
                                      "--restart", "no", "--name", "corvane-m", "-e", "A=a b", "-e", "Z=last", "-v",
                                      "/data/x y:/x", "-v", "/home/ann/.cache/huggingface:/cache/huggingface",
                                      "img:1", "cor", "serve", "org/model", "--port", "8000"}));
}

TEST(DockerCommandForms, DisplayAndPortable) {
  DockerCommand c = sample();
  // Shared by both forms, which differ only in the user before it and in the cache path after it.
  const std::string common_tail =
      " --security-opt no-new-privileges --cap-add=IPC_LOCK --ulimit memlock=-1:-1 --device /dev/infiniband"
      " --label io.corvanectl.managed=1 --label io.corvanectl.recipe=m --rm --name corvane-m -e 'A=a b' -e Z=last"
      " -v '/data/x y:/x' -v ";
  EXPECT_EQ(c.display(),
            "docker run -d --entrypoint '' --gpus all --ipc=host --shm-size=32gb --network=host --user 501:20"
            " -v /etc/passwd:/etc/passwd:ro -v /etc/group:/etc/group:ro" +
                common_tail + "/home/ann/.cache/huggingface:/cache/huggingface img:1 cor serve org/model --port 8000");
  EXPECT_EQ(fmt::format("{}", c), c.display());
  EXPECT_EQ(c.display_portable("/home/ann", "$HOME"),
            "docker run -d --entrypoint '' --gpus all --ipc=host --shm-size=32gb --network=host"
            " --user $(id -u):$(id -g) -v /etc/passwd:/etc/passwd:ro -v /etc/group:/etc/group:ro" +
                common_tail + "$HOME/.cache/huggingface:/cache/huggingface img:1 cor serve org/model --port 8000");

  // The passwd and group mounts belong to the user setting, so they must disappear together with
  // --user.
  c.user.reset();
  for (const std::string& line : {c.display(), c.display_portable("/home/ann", "$HOME")}) {
    EXPECT_EQ(line.find("--user"), std::string::npos);
    EXPECT_EQ(line.find("/etc/passwd"), std::string::npos);
    // One search covers both leftover keys, since secret_unmapped and secret_unknown share this
    // prefix.
    EXPECT_EQ(line.find("secret_un"), std::string::npos);
  }
}

// The home directory is replaced only at a path component boundary, and what follows
// the replacement is still quoted when it needs to be.
TEST(DockerCommandForms, PortableHomeReplacement) {
  struct Case {
    std::string home, host, want;
  };
  // In /home/annie the text /home/ann is followed by a letter, not a slash, so nothing is
  // replaced. For "my models" the variable stays outside the quotes so that the shell expands it,
  // while a dollar sign in the path itself is quoted. An empty home or a bare slash replaces
  // nothing.
  const std::vector<Case> cases = {
      {"/home/ann", "/home/ann/.cache/hf", "$HOME/.cache/hf:/c"},
      {"/home/ann/", "/home/ann/.cache/hf", "$HOME/.cache/hf:/c"},
      {"/home/ann", "/home/annie/hf", "/home/annie/hf:/c"},
      {"/home/ann", "/home/ann/my models", "$HOME'/my models:/c'"},
      {"/home/ann", "/srv/$x", "'/srv/$x:/c'"},
      {"", "/home/ann/hf", "/home/ann/hf:/c"},
      {"/", "/home/ann/hf", "/home/ann/hf:/c"},
  };
  for (const auto& c : cases) {
    DockerCommand cmd;
    cmd.volumes = {{c.host, "/c"}};
    std::string line = cmd.display_portable(c.home, "$HOME");
    // No user is set, so there are no passwd and group mounts and the first -v is the volume under
    // test. The offset 4 skips " -v " itself.
    std::size_t at = line.find(" -v ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(line.substr(at + 4, c.want.size()), c.want) << c.home << " " << c.host;
  }
}

}  // namespace
