// A real browser drives the channel: headless Chromium loads a small page from the
// development origin http://localhost:5173, greets the agent with the token and lists the
// recipes; the same page is refused while development origins are off.

#include <gtest/gtest.h>

#include <filesystem>

#include "channel.hpp"
#include "core/io/process.hpp"
#include "support/paths.hpp"

using browsertest::Channel;

namespace {

std::string drive(const Channel& ch) {
  testsupport::TempDir scratch;
  io::process::StdProcessRunner runner;
  auto out = runner.run({"/usr/bin/python3", CORVANECTL_TEST_DATA "/browser/chromium_drive.py",
                         std::to_string(ch.port()), browsertest::kToken, scratch.path().string()});
  EXPECT_TRUE(out.ok());
  if (!out) return "";
  EXPECT_EQ(out->code, 0) << out->stderr;
  return out->stdout;
}

TEST(BrowserChromium, APageFromTheDevelopmentOriginIsServedOnlyWithDevelopmentOrigins) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  std::string on;
  {
    Channel ch(Channel::Options{.dev_origins = true});
    on = drive(ch);
  }
  if (on == "busy\n") GTEST_SKIP() << "port 5173, the development origin's, is taken";
  EXPECT_EQ(on, "welcome ready recipes recipes=4 closed\n");
  Channel off(Channel::Options{.dev_origins = false});
  // The handshake's 403 is all a page learns: an error, then the close.
  EXPECT_EQ(drive(off), "error closed\n");
}

}  // namespace
