/*
 * Checks the expansion of variable references, the docker flags and NCCL variables of two
 * profiles, and the capture of a host snapshot from the process environment. The capture test
 * changes real environment variables, so it takes a new Environment after each change.
 */
#include "core/host.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/docker/collective.hpp"
#include "core/docker/profile.hpp"
#include "support/paths.hpp"

namespace {

TEST(HostExpand, References) {
  host::HostSnapshot h;
  // X holds a reference itself, to show that an expanded value is not expanded again. Two names
  // lie outside ASCII and are written as UTF-8 bytes.
  h.vars = {{"HTTP_PROXY", "p"}, {"A B", "spaced"}, {"\xc3\xa9t\xc3\xa9", "summer"}, {"\xc2\xbd\xe2\x85\xab\xd9\xa3", "numbers"}, {"X", "$HTTP_PROXY"}};
  // Without braces the name runs as far as it can, so `$HTTP_PROXYx` looks up an unknown name and
  // gives empty text. A missing closing brace is tolerated, and a `$` with no name after it stays
  // as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$HTTP_PROXY/x", "p/x"},
      {"${HTTP_PROXY}x", "px"},
      {"$HTTP_PROXYx", ""},
      {"${HTTP_PROXY", "p"},
      {"$$HTTP_PROXY", "$p"},
      {"a$", "a$"},
      {"$-", "$-"},
      {"${}", "$"},
      {"${}x", "$x"},
      {"$", "$"},
      {"${", "$"},
      {"${A B}", "spaced"},
      {"$\xc3\xa9t\xc3\xa9!", "summer!"},
      {"$X", "$HTTP_PROXY"},
      {"$\xc2\xbd\xe2\x85\xab\xd9\xa3-", "numbers-"},
      {"$http_proxy", ""},
      {"caf\xc3\xa9 $1", "caf\xc3\xa9 "},
      {"plain", "plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(h.expand(in), want) << in;
}

TEST(Profiles, NvidiaAndNccl) {
  docker::profile::NvidiaDevices gpus;
  EXPECT_EQ(gpus.name(), "nvidia");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(gpus.docker_flags(), (std::vector<std::string>{"--gpus", "all"}));

  docker::collective::NcclRoce nccl;
  EXPECT_EQ(nccl.name(), "nccl-roce");
  auto env = nccl.cluster_env();
  EXPECT_EQ(env.size(), 17u);
  EXPECT_EQ(env.at("NCCL_BUFFSIZE"), "33554432");
  EXPECT_EQ(env.at("NCCL_IB_GID_INDEX"), "");
  EXPECT_EQ(env.at("NCCL_CROSS_NIC"), "");
  using E = docker::collective::EnvMap;
  // Without an interface nothing is bound, even when a device is given. For the device, nullopt
  // leaves NCCL_IB_HCA out, while an empty string is passed on as an empty value.
  EXPECT_EQ(nccl.bind_interface("", "mlx5_0"), E{});
  EXPECT_EQ(nccl.bind_interface("enp1s0", std::nullopt), (E{{"NCCL_SOCKET_IFNAME", "enp1s0"}}));
  EXPECT_EQ(nccl.bind_interface("enp1s0", "mlx5_0"), (E{{"NCCL_IB_HCA", "mlx5_0"}, {"NCCL_SOCKET_IFNAME", "enp1s0"}}));
  EXPECT_EQ(nccl.bind_interface("enp1s0", ""), (E{{"NCCL_IB_HCA", ""}, {"NCCL_SOCKET_IFNAME", "enp1s0"}}));
}

TEST(HostSnapshot, CapturesHomeCacheVariablesAndUser) {
  testsupport::EnvVar home("HOME", "/home/ana");
  testsupport::EnvVar hf("HF_HOME", nullptr);
  testsupport::EnvVar odd("CORVANECTL_TEST_VAR", "x y");
  auto s = host::capture(io::env::Environment::capture(), platform::posix_user());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->home, "/home/ana");
  // With HF_HOME unset, the path is derived from HOME.
  EXPECT_EQ(s->hf_home, "/home/ana/.cache/huggingface");
  EXPECT_EQ(s->vars.at("CORVANECTL_TEST_VAR"), "x y");
  ASSERT_TRUE(s->user);
  EXPECT_EQ(s->user->first, getuid());
  EXPECT_EQ(s->user->second, getgid());
  {
    // Set but empty is not the same as unset: the empty value is kept and the default is not used.
    testsupport::EnvVar empty("HF_HOME", "");
    EXPECT_EQ(host::capture(io::env::Environment::capture(), platform::posix_user())->hf_home, "");
  }
  {
    // This byte is not valid UTF-8, so the variable is left out of the snapshot, but the capture
    // as a whole still succeeds.
    testsupport::EnvVar bad("CORVANECTL_TEST_VAR", "\xff");
    auto without = host::capture(io::env::Environment::capture(), platform::posix_user());
    ASSERT_TRUE(without.ok());
    EXPECT_EQ(without->vars.count("CORVANECTL_TEST_VAR"), 0u);
  }
  // A missing HOME, in contrast, fails the whole capture.
  testsupport::EnvVar no_home("HOME", nullptr);
  auto failed = host::capture(io::env::Environment::capture(), platform::posix_user());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "HOME is not set, so there is nowhere to keep this node's state");
}

}  // namespace
