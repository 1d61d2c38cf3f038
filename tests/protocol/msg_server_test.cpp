/*
 * Pins the exact text that ServerMsg::serialize produces. A table holds one message per variant
 * alternative with the JSON expected for it, and further checks cover optional fields in their
 * other state and a buffer that is already in use. Each object opens with `type`, followed by the
 * fields in a fixed order, with absent optionals written as null. Messages are only written here,
 * not read back.
 */
#include "protocol/msg/server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msg_support.hpp"

namespace {

using msg::error::AgentError;
using msg::fleet::FleetEvent;
using msg::fleet::RankPrepare;
using msg::fleet::RankPreview;
using msg::fleet::RankStarted;
using msg::server::ServerMsg;
using namespace msgtest;

// Starts from an empty buffer because serialize adds to its argument, so the returned string is
// this message alone.
std::string ser(const ServerMsg& m) {
  std::string out;
  m.serialize(out);
  return out;
}

TEST(ServerMsg, WritesEveryVariantWithEveryFieldInOrder) {
  const std::string a = hex(0xab);
  const std::string b = hex(0x01);
  // The Ready row uses this value and the JSON below it as a pair, so change them together.
  msg::RecipeInfo info{rid("a"), "org/m", 1, true, std::nullopt, {}};
  const std::string info_json =
      R"({"id":"a","model":"org/m","nodes":1,"runnable":true,"reason":null,"defaults":{}})";
  // Only window_s is set, so the Stats row shows one number, 1.5, after ten nulls.
  msg::LaunchReading reading;
  reading.window_s = 1.5;
  // The Nodes row takes the descriptor's text from json::to_json, so it checks the list around the
  // descriptor and not the descriptor's own layout.
  auto nd = descriptor();
  struct Case {
    ServerMsg msg;
    std::string json;
  };
  // A message that carries another tagged type keeps both tags: a fleet event has `type` outside
  // and `change` inside `event`, and an error has `code` inside `error`. Plain FleetEvent is the
  // inner event, while ServerMsg::FleetEvent is the message around it. Empty lists and empty
  // strings are written out too, as in JoinInvitation and PairAtResult.
  const std::vector<Case> cases = {
      {{ServerMsg::Welcome{4, 4, "0.1.1"}}, R"({"type":"welcome","protocol_min":4,"protocol_max":4,"agent_version":"0.1.1"})"},
      {{ServerMsg::Ready{4, {}, {info}, true, std::nullopt}},
       R"({"type":"ready","protocol_version":4,"schema":[],"recipes":[)" + info_json +
           R"(],"can_launch":true,"can_launch_reason":null})"},
      {{ServerMsg::Recipes{1, {}, std::nullopt, std::nullopt}},
       R"({"type":"recipes","id":1,"recipes":[],"on":null,"via":null})"},
      {{ServerMsg::Preview{2, "docker run x", {"foo"}, node(0xab), node(0x01)}},
       R"({"type":"preview","id":2,"command":"docker run x","unapplied":["foo"],"on":")" + a + R"(","via":")" + b +
           R"("})"},
      {{ServerMsg::Started{3, rid("a"), "corvane-a", std::nullopt, node(0xab), std::nullopt}},
       R"({"type":"started","id":3,"recipe":"a","container":"corvane-a","endpoint":null,"on":")" + a +
           R"(","via":null})"},
      {{ServerMsg::Status{4, {msg::RunningLaunch{"c", rid("a"), "Up"}}, std::nullopt, std::nullopt}},
       R"({"type":"status","id":4,"running":[{"container":"c","recipe":"a","status":"Up"}],"on":null,"via":null})"},
      {{ServerMsg::Stopped{5, rid("a"), std::nullopt, std::nullopt}},
       R"({"type":"stopped","id":5,"recipe":"a","on":null,"via":null})"},
      {{ServerMsg::Nodes{6, {nd}}}, R"({"type":"nodes","id":6,"nodes":[)" + json::to_json(nd) + "]}"},
      {{ServerMsg::FleetEvent{FleetEvent{FleetEvent::NodeGone{node(0x01)}}}},
       R"({"type":"fleet_event","event":{"change":"node_gone","node":")" + b + R"("}})"},
      {{ServerMsg::PairAtResult{7, std::nullopt, "", "", false, std::nullopt, "no route to host"}},
       R"({"type":"pair_at_result","id":7,"node":null,"name":"","address":"","exchanged":false,)"
       R"("verification":null,"detail":"no route to host"})"},
      {{ServerMsg::PairResult{8, node(0xab), true, "apple banana", ""}},
       R"({"type":"pair_result","id":8,"node":")" + a +
           R"(","exchanged":true,"verification":"apple banana","detail":""})"},
      {{ServerMsg::PairDecision{9, node(0xab), false, "that node was not paired"}},
       R"({"type":"pair_decision","id":9,"node":")" + a + R"(","trusted":false,"detail":"that node was not paired"})"},
      {{ServerMsg::JoinInvitation{10, std::nullopt, {}, 0}},
       R"({"type":"join_invitation","id":10,"code":null,"addresses":[],"expires_in_s":0})"},
      {{ServerMsg::ClusterPreview{11, {RankPreview{node(0xab), fleet::DisplayName("box"), 0, "10.0.0.1", "docker run", {}}},
                                  "slow link"}},
       R"({"type":"cluster_preview","id":11,"ranks":[{"node":")" + a +
           R"(","name":"box","rank":0,"master_addr":"10.0.0.1","command":"docker run","unmapped":[]}],)"
           R"("link_warning":"slow link"})"},
      {{ServerMsg::ClusterPrepared{12, "e1", {RankPrepare{node(0x01), fleet::DisplayName("b"), 1, true, ""}}, true}},
       R"({"type":"cluster_prepared","id":12,"epoch":"e1","ranks":[{"node":")" + b +
           R"(","name":"b","rank":1,"prepared":true,"reason":""}],"may_commit":true})"},
      {{ServerMsg::ClusterStarted{13, "e1", {RankStarted{node(0x01), fleet::DisplayName("b"), 65535, "c", std::nullopt}}}},
       R"({"type":"cluster_started","id":13,"epoch":"e1","ranks":[{"node":")" + b +
           R"(","name":"b","rank":65535,"container":"c","endpoint":null}]})"},
      {{ServerMsg::ClusterStopped{14, {}}}, R"({"type":"cluster_stopped","id":14,"ranks":[]})"},
      {{ServerMsg::Stats{15, rid("a"), reading, std::nullopt, std::nullopt}},
       R"({"type":"stats","id":15,"recipe":"a","stats":{"requests_total":null,"requests_active":null,)"
       R"("decode_tokens_per_s":null,"prompt_tokens_per_s":null,"ttft_p50_s":null,"ttft_p90_s":null,)"
       R"("accept_rate":null,"prefix_hit_rate":null,"isl_mean":null,"osl_mean":null,"window_s":1.5},)"
       R"("on":null,"via":null})"},
      {{ServerMsg::Logs{16, rid("a"), "c", {}, true, std::nullopt, std::nullopt}},
       R"({"type":"logs","id":16,"recipe":"a","container":"c","lines":[],"running":true,"on":null,"via":null})"},
      {{ServerMsg::Error{std::nullopt, AgentError{AgentError::UnsupportedProtocol{4, 4, 5}}}},
       R"({"type":"error","id":null,"error":{"code":"unsupported_protocol","min":4,"max":4,"requested":5}})"},
  };
  // The row count must equal the number of alternatives, so a new message without a row stops the
  // test before any text is compared. The count cannot tell which alternatives are present, so
  // each row must use a different one.
  ASSERT_EQ(cases.size(), std::variant_size_v<decltype(ServerMsg::v)>);
  for (const auto& c : cases) EXPECT_EQ(ser(c.msg), c.json);

  // Second examples of an alternative stay outside the table, where they would upset the count.
  // This one gives a reason where the Ready row has null.
  EXPECT_EQ(ser({ServerMsg::Ready{4, {}, {}, false, "docker is not running"}}),
            R"({"type":"ready","protocol_version":4,"schema":[],"recipes":[],"can_launch":false,)"
            R"("can_launch_reason":"docker is not running"})");
  // The table has an Error with a null id; here the id is present and written as a bare number.
  EXPECT_EQ(ser({ServerMsg::Error{7, AgentError{AgentError::NotReady{}}}}),
            R"({"type":"error","id":7,"error":{"code":"not_ready"}})");
  // Fills the code and the address list, which are null and empty in the table row.
  EXPECT_EQ(ser({ServerMsg::JoinInvitation{1, "12345678", {"10.0.0.1:34334"}, 600}}),
            R"({"type":"join_invitation","id":1,"code":"12345678","addresses":["10.0.0.1:34334"],"expires_in_s":600})");

  // serialize appends to what the buffer holds.
  std::string buf = "x";
  // The `x` must survive in front of the message. A caller that reuses one buffer for separate
  // messages has to clear it in between, or they run together.
  ServerMsg{ServerMsg::Welcome{4, 4, "v"}}.serialize(buf);
  EXPECT_EQ(buf, R"(x{"type":"welcome","protocol_min":4,"protocol_max":4,"agent_version":"v"})");
}

}  // namespace
