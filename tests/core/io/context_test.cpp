#include "core/io/context.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child.hpp"

namespace {

// Standard output that cannot be written shows in the context, though every write returns.
TEST(StdHostContext, FailedWriteOfStandardOutputIsObservable) {
  int status = testsupport::run_in_child([] {
    int fds[2];
    if (pipe(fds) != 0) return 2;
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    if (dup2(fds[1], STDOUT_FILENO) < 0) return 2;
    io::context::StdHostContext host{io::env::Environment{}};
    host.err("");
    if (host.out_failure()) return 3;
    host.out("lost\n");
    host.out("lost too\n");
    auto failure = host.out_failure();
    if (!failure) return 4;
    return failure->message() == "writing standard output" ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
}

TEST(Environment, RawAndTextForms) {
  io::env::Environment env({{"A", "x y"}, {"BAD", "\xff"}, {"EMPTY", ""}});
  EXPECT_EQ(env.raw("BAD"), "\xff");
  EXPECT_EQ(env.raw("MISSING"), std::nullopt);
  EXPECT_EQ(*env.text("A"), "x y");
  EXPECT_EQ(*env.text("EMPTY"), "");
  EXPECT_EQ(env.text("BAD").error().message(), "environment variable was not valid unicode");
  EXPECT_EQ(env.text("MISSING").error().message(), "environment variable not found");
  env.unset("A");
  EXPECT_EQ(env.raw("A"), std::nullopt);
}

}  // namespace
