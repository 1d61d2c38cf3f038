#include "protocol/cluster.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_support.hpp"
#include "msg_support.hpp"

namespace {

using cluster::PrepareReply;
using cluster::RankAssignment;
using jsontest::value_err;
using namespace msgtest;

std::string object(const std::string& rank = "1", const std::string& tail = "") {
  return R"({"node":")" + hex(0xab) + R"(","rank":)" + rank +
         R"(,"world_size":2,"master_addr":"h","master_port":29500,"recipe":"r","recipe_hash":"x","settings":{})" +
         tail + "}";
}

TEST(RankAssignment, WritesSettingsInByteOrderAndReadsBack) {
  RankAssignment a{node(0xab), 0, 2, "", 0, "", "", {}};
  a.settings["b"] = sv(std::int64_t{1});
  a.settings["a"] = sv(true);
  a.settings["B"] = sv("x");
  const std::string text = json::to_json(a);
  EXPECT_EQ(text, R"({"node":")" + hex(0xab) +
                      R"(","rank":0,"world_size":2,"master_addr":"","master_port":0,"recipe":"","recipe_hash":"",)"
                      R"("settings":{"B":"x","a":true,"b":1}})");
  EXPECT_EQ(*json::from_value<RankAssignment>(*json::parse(text)), a);
  a.settings.clear();
  EXPECT_NE(json::to_json(a).find(R"("settings":{})"), std::string::npos);
}

TEST(RankAssignment, ReadingRules) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string upper = std::string(64, 'A');
  const std::vector<Case> cases = {
      {object(), "ok"},
      {object("65535"), "ok"},
      {object("65536"), "invalid value: integer `65536`, expected u16"},
      {object("-1"), "invalid value: integer `-1`, expected u16"},
      {object("1.0"), "invalid type: floating point `1.0`, expected u16"},
      {object("\"1\""), "invalid type: string \"1\", expected u16"},
      {object("1", R"(,"junk":[1,2,3])"), "ok"},
      {object("1", R"(,"recipe":"r")"), "duplicate field `recipe`"},
      {R"({"settings":{"k":null}})", "data did not match any variant of untagged enum SettingValue"},
      {R"({"node":")" + upper + R"(","world_size":2,"master_addr":"h","master_port":1,"recipe_hash":"x","settings":{}})",
       "missing field `rank`"},
      {R"({"node":")" + hex(1) + R"(","rank":1,"world_size":2,"master_addr":"h","master_port":1,"recipe":"r","recipe_hash":"x"})",
       "missing field `settings`"},
      {R"({"node":")" + std::string(63, 'a') + R"("})", "a node id is 64 hex characters, got 63"},
      {R"({"node":1})", "invalid type: integer `1`, expected a string"},
      {R"({"node":")" + hex(1) + R"(","settings":[]})", "invalid type: sequence, expected a map"},
      {R"({"node":")" + hex(1) + R"(","settings":null})", "invalid type: null, expected a map"},
      {R"([")" + hex(1) + R"(",1,2,"h",3,"r","x",{}])", "ok"},
      {R"([")" + hex(1) + R"(",1,2,"h",3,"r","x"])", "invalid length 7, expected struct RankAssignment with 8 elements"},
      {R"([")" + hex(1) + R"(",1,2,"h",3,"r","x",{},9])", "invalid length 9, expected 8 elements in sequence"},
      {"true", "invalid type: boolean `true`, expected struct RankAssignment"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_err<RankAssignment>(c.text), c.want) << c.text;

  // Upper-case hex reads as the same node and is written lower-case; a repeated setting
  // keeps its later value.
  auto a = json::from_value<RankAssignment>(*json::parse(
      R"({"node":")" + std::string(64, 'F') +
      R"(","rank":1,"world_size":2,"master_addr":"h","master_port":1,"recipe":"r","recipe_hash":"x","settings":{"a":1,"a":"z"}})"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->node, node(0xff));
  EXPECT_EQ(a->settings.at("a"), sv("z"));
  EXPECT_NE(json::to_json(*a).find(hex(0xff)), std::string::npos);
}

TEST(PrepareReply, WritesTheResultTagFirst) {
  EXPECT_EQ(json::to_json(PrepareReply{PrepareReply::Prepared{}}), R"({"result":"prepared"})");
  EXPECT_EQ(json::to_json(PrepareReply{PrepareReply::Refused{"busy"}}), R"({"result":"refused","reason":"busy"})");
}

TEST(PrepareReply, ReadingRules) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"result":"prepared","reason":[1]})", "ok"},
      {R"({"reason":"r","result":"refused"})", "ok"},
      {R"({"result":0})", "ok"},
      {R"(["refused","r"])", "ok"},
      {R"(["prepared"])", "ok"},
      {R"({"result":"refused"})", "missing field `reason`"},
      {R"({"result":"Prepared"})", "unknown variant `Prepared`, expected `prepared` or `refused`"},
      {R"({"reason":"r"})", "missing field `result`"},
      {"[]", "missing field `result`"},
      {R"({"result":"prepared","result":"prepared"})", "duplicate field `result`"},
      {R"({"result":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"result":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"result":null})", "invalid type: null, expected variant identifier"},
      {R"(["refused"])", "invalid length 0, expected struct variant PrepareReply::Refused with 1 element"},
      {R"(["refused","r","s"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["prepared","r"])", "invalid length 1, expected 0 elements in sequence"},
      {"\"prepared\"", "invalid type: string \"prepared\", expected internally tagged enum PrepareReply"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_err<PrepareReply>(c.text), c.want) << c.text;
  EXPECT_EQ(*json::from_value<PrepareReply>(*json::parse(R"({"reason":"r","result":"refused"})")),
            (PrepareReply{PrepareReply::Refused{"r"}}));
}

}  // namespace
