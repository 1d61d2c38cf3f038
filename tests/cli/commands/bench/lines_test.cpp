/*
 * Holds the JSON that the bench commands print to exact strings, so a renamed key, a changed key
 * order or a null written for an absent field fails here.
 */
#include "cli/commands/bench/lines.hpp"

#include <gtest/gtest.h>

#include "protocol/json/codec.hpp"

namespace {

using namespace commands::bench;

TEST(BenchLines, SubmitAndCancelledLinesKeepTheirKeyOrder) {
  SubmitLine s{"box:9000", std::string(64, 'a'), *msg::bench::JobId::parse("jb-1"), *msg::bench::JobKey::parse("k"),
               true, msg::bench::JobState::Building, 0};
  EXPECT_EQ(to_json(s), "{\"node\":\"box:9000\",\"node_id\":\"" + std::string(64, 'a') +
                            "\",\"job_id\":\"jb-1\",\"job_key\":\"k\",\"existing\":true,\"state\":\"building\","
                            "\"position\":0}");
  CancelledLine c{"box", "ff", *msg::bench::JobId::parse("jb-2"), msg::bench::JobState::Done};
  EXPECT_EQ(to_json(c), "{\"node\":\"box\",\"node_id\":\"ff\",\"job\":\"jb-2\",\"state\":\"done\"}");
}

TEST(BenchLines, NodeEntriesCarryInfoOrErrorNeverBoth) {
  fleet::NodeId::Bytes bytes;
  bytes.fill(0xab);
  auto info = std::make_shared<msg::bench_node::BenchNodeInfo>(
      msg::bench_node::BenchNodeInfo{fleet::NodeId::from_bytes(bytes), fleet::DisplayName("a")});
  // The two nullopt fields have no key in the expected text: an absent value is left out, not
  // written as null.
  ErrorObj err{"unreachable", "b did not answer", "b", std::nullopt, std::nullopt, true};
  auto text = to_json(std::vector<NodeEntry>{{"a", info, std::nullopt}, {"b", nullptr, err}});
  ASSERT_TRUE(text) << text.error().obj.message;
  // The info part is spliced in from its own encoder, so this test fixes the wrapper around it and
  // not its layout.
  EXPECT_EQ(*text, "[{\"node\":\"a\",\"ok\":true,\"info\":" + json::to_json(*info) +
                       "},{\"node\":\"b\",\"ok\":false,\"error\":{\"code\":\"unreachable\",\"message\":\"b did not "
                       "answer\",\"node\":\"b\",\"retryable\":true}}]");
  // No nodes still gives a valid array.
  EXPECT_EQ(*to_json(std::vector<NodeEntry>{}), "[]");
}

}  // namespace
