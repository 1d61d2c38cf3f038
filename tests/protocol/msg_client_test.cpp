/*
 * Checks how ClientMsg::deserialize reads client messages from JSON text. Tables pair a text
 * either with the message it must give or with the exact error. Two tests cover accepted input and
 * compare the whole message, and two cover refused input, split by whether the error ends with a
 * line and column. Faults in the text itself and in the `type` tag carry a position, while faults
 * in the fields of a known variant do not. The tables are built from constants and helpers, so the
 * tests do not depend on each other.
 */
#include "protocol/msg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msg_support.hpp"

namespace {

using msg::ClientMsg;
using namespace msgtest;

// Hex texts for the nodes that node(0xab) and node(0x01) give. A row uses the text in its JSON and
// the node in the wanted message.
const std::string kA = hex(0xab);
const std::string kB = hex(0x01);

// Reduces a read to one string for the error tables. A text that reads without error gives "ok"
// and so fails its row as a plain mismatch.
std::string read(std::string_view text) { return outcome(ClientMsg::deserialize(text)); }

TEST(ClientMsg, ReadsEveryVariantFromItsObjectForm) {
  struct Case {
    std::string text;
    ClientMsg want;
  };
  // Wanted settings for the preview row. The JSON there gives `port` ahead of `max_model_len`, and
  // the order of keys in the text makes no difference to the comparison.
  const msg::Settings s = {{"max_model_len", sv(std::int64_t{8192})}, {"port", sv(std::int64_t{9000})}};
  // Rows follow the order of the alternatives in ClientMsg::v, since the loop below compares the
  // row number with the variant index. A row for a new variant goes at the position of that
  // variant, not simply at the end. Some rows leave members out: `on` then becomes nullopt,
  // `settings` in `launch` an empty map and `allow_control` false. The `stop` row shows that a
  // null `on` means the same as an absent one. The last id, 4294967295, is the uint32 maximum.
  const std::vector<Case> cases = {
      {R"({"type":"hello","protocol_version":4,"token":"tok"})", {ClientMsg::Hello{4, "tok"}}},
      {R"({"type":"list_recipes","id":1})", {ClientMsg::ListRecipes{1, std::nullopt}}},
      {R"({"type":"preview","id":2,"recipe":"qwen3-8b","settings":{"port":9000,"max_model_len":8192},"on":")" + kA +
           R"("})",
       {ClientMsg::Preview{2, rid("qwen3-8b"), s, node(0xab)}}},
      {R"({"type":"launch","id":3,"recipe":"qwen3-8b"})", {ClientMsg::Launch{3, rid("qwen3-8b"), {}, std::nullopt}}},
      {R"({"type":"stop","id":4,"recipe":"qwen3-8b","on":null})", {ClientMsg::Stop{4, rid("qwen3-8b"), std::nullopt}}},
      {R"({"type":"list_nodes","id":5})", {ClientMsg::ListNodes{5}}},
      {R"({"type":"watch_fleet","id":6,"vitals":true})", {ClientMsg::WatchFleet{6, true}}},
      {R"({"type":"pair_peer","id":7,"node":")" + kA + R"(","code":"12345678"})",
       {ClientMsg::PairPeer{7, node(0xab), "12345678"}}},
      {R"({"type":"pair_peer_at","id":8,"target":"10.0.0.2:34334","code":"1234 5678"})",
       {ClientMsg::PairPeerAt{8, "10.0.0.2:34334", "1234 5678"}}},
      {R"({"type":"mint_join_code","id":9})", {ClientMsg::MintJoinCode{9, false}}},
      {R"({"type":"confirm_pairing","id":10,"node":")" + kA + R"(","allow_control":true})",
       {ClientMsg::ConfirmPairing{10, node(0xab), true}}},
      {R"({"type":"reject_pairing","id":11,"node":")" + kA + R"("})", {ClientMsg::RejectPairing{11, node(0xab)}}},
      {R"({"type":"revoke_join_code","id":12})", {ClientMsg::RevokeJoinCode{12}}},
      {R"({"type":"unpair_peer","id":13,"node":")" + kA + R"("})", {ClientMsg::UnpairPeer{13, node(0xab)}}},
      // Reading takes any node list, empty or repeating; planning judges it later.
      {R"({"type":"preview_cluster","id":14,"recipe":"big","nodes":[],"head":")" + kA + R"(","settings":{}})",
       {ClientMsg::PreviewCluster{14, rid("big"), {}, node(0xab), {}}}},
      {R"({"type":"prepare_cluster","id":15,"recipe":"big","nodes":[")" + kA + R"(",")" + kA + R"("],"head":")" +
           kB + R"(","settings":{"port":9000}})",
       {ClientMsg::PrepareCluster{15, rid("big"), {node(0xab), node(0xab)}, node(0x01),
                                  {{"port", sv(std::int64_t{9000})}}}}},
      {R"({"type":"commit_cluster","id":16,"epoch":"e-1"})", {ClientMsg::CommitCluster{16, "e-1"}}},
      {R"({"type":"abort_cluster","id":17,"epoch":""})", {ClientMsg::AbortCluster{17, ""}}},
      {R"({"type":"stop_cluster","id":18})", {ClientMsg::StopCluster{18}}},
      {R"({"type":"launch_stats","id":19,"recipe":"a.b"})", {ClientMsg::LaunchStats{19, rid("a.b"), std::nullopt}}},
      {R"({"type":"launch_logs","id":20,"recipe":"a","lines":0,"on":")" + kB + R"("})",
       {ClientMsg::LaunchLogs{20, rid("a"), 0, node(0x01)}}},
      {R"({"type":"status","id":4294967295})", {ClientMsg::Status{4294967295u, std::nullopt}}},
  };
  // Ties the table to the type: an alternative added to ClientMsg without a row stops the test
  // here.
  ASSERT_EQ(cases.size(), std::variant_size_v<decltype(ClientMsg::v)>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = ClientMsg::deserialize(cases[i].text);
    // An ASSERT and not an EXPECT, because the next lines dereference the result.
    ASSERT_TRUE(r.ok()) << cases[i].text << ": " << json::to_string(r.error());
    // Checked apart from the value, so that a row in the wrong place is reported even if its
    // message reads correctly.
    EXPECT_EQ(r->v.index(), i) << cases[i].text;
    EXPECT_EQ(*r, cases[i].want) << cases[i].text;
  }
}

TEST(ClientMsg, TagAnywhereUnknownMembersSkippedAndArrayForm) {
  struct Case {
    std::string text;
    ClientMsg want;
  };
  // The second row gives `list_nodes` a `recipe` that is no valid id. That variant has no such
  // member, so the text is skipped without being checked. In the array rows the first element is
  // the tag and the rest are fields in declared order: `["launch",1,"r"]` sets the id and the
  // recipe, and leaves the settings empty and `on` unset.
  const std::vector<Case> cases = {
      {R"({"id":3,"type":"list_nodes"})", {ClientMsg::ListNodes{3}}},
      {R"({"type":"list_nodes","id":3,"extra":[1,{"x":null}],"recipe":"NOT AN ID"})", {ClientMsg::ListNodes{3}}},
      {" \t\r\n{\"type\":\"list_nodes\",\"id\":3}\n ", {ClientMsg::ListNodes{3}}},
      // Upper-case hex is a node like any other.
      {R"({"type":"status","id":1,"on":")" + std::string(64, 'A') + R"("})", {ClientMsg::Status{1, node(0xaa)}}},
      // A key given twice in `settings` keeps the last value.
      {R"({"type":"launch","id":1,"recipe":"r","settings":{"k":1,"k":"two"}})",
       {ClientMsg::Launch{1, rid("r"), {{"k", sv("two")}}, std::nullopt}}},
      {R"(["list_nodes",3])", {ClientMsg::ListNodes{3}}},
      // Optional fields at the end of the array form may be left out.
      {R"(["launch",1,"r"])", {ClientMsg::Launch{1, rid("r"), {}, std::nullopt}}},
      {R"(["launch",1,"r",{"port":1},null])", {ClientMsg::Launch{1, rid("r"), {{"port", sv(std::int64_t{1})}}, std::nullopt}}},
      {R"(["mint_join_code",1])", {ClientMsg::MintJoinCode{1, false}}},
  };
  for (const auto& c : cases) {
    auto r = ClientMsg::deserialize(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << json::to_string(r.error());
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ClientMsg, ScanningErrorsCarryTheirPosition) {
  // The message lists the variants in declared order and is compared to the letter, so adding,
  // renaming or moving a variant changes this text too.
  const std::string variants =
      "expected one of `hello`, `list_recipes`, `preview`, `launch`, `stop`, `list_nodes`, `watch_fleet`, "
      "`pair_peer`, `pair_peer_at`, `mint_join_code`, `confirm_pairing`, `reject_pairing`, `revoke_join_code`, "
      "`unpair_peer`, `preview_cluster`, `prepare_cluster`, `commit_cluster`, `abort_cluster`, `stop_cluster`, "
      "`launch_stats`, `launch_logs`, `status`";
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1, though empty input reports 0. In `{"type":"Hello"}` column 15 is the
  // closing quote of `Hello`. A second `type` is reported at its own closing quote, column 27,
  // before its value is read. In the last row the object is one level and the brackets add 127
  // more. The first bracket is at column 27 and the last at 27 + 126 = 153, so nesting is refused
  // at level 128 even though the brackets balance.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected internally tagged enum ClientMsg at line 1 column 4"},
      {"42", "invalid type: integer `42`, expected internally tagged enum ClientMsg at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {R"({"type":"Hello"})", "unknown variant `Hello`, " + variants + " at line 1 column 15"},
      {R"({"type":5,"id":1})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"list_nodes","type":"list_nodes","id":1})", "duplicate field `type` at line 1 column 27"},
      {R"({"id":1})", "missing field `type` at line 1 column 8"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"{\"type\":\"list_nodes\",\"id\":3}\n{}", "trailing characters at line 2 column 1"},
      {R"({"type":"list_nodes","id":3)", "EOF while parsing an object at line 1 column 27"},
      {R"({"type":"list_nodes","id":3,})", "trailing comma at line 1 column 29"},
      {R"({"type":"list_nodes","id":[)" + std::string(126, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 153"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.error) << c.text;
}

// The texts here are valid JSON with a known tag, and the fault lies in the fields that follow it.
TEST(ClientMsg, FieldErrorsHaveNoPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  // With several fields missing, the first in declared order is named: `{"type":"launch"}` lacks
  // `id` and `recipe` and reports `id`. `settings` may be left out of `launch` but not out of
  // `preview_cluster`. A default covers an absent member and not a null, so a null `allow_control`
  // is refused. An id of 1.0 fails by type, while -1 and 4294967296, one past the uint32 maximum,
  // fail by value. Byte positions in a node id start at 0, so after 63 good digits the bad one is
  // byte 63.
  const std::vector<Case> cases = {
      {R"({"type":"launch","id":1})", "missing field `recipe`"},
      {R"({"type":"launch"})", "missing field `id`"},
      {R"({"type":"preview_cluster","id":1,"recipe":"r","nodes":[],"head":")" + kA + R"("})",
       "missing field `settings`"},
      {R"({"type":"watch_fleet","id":1})", "missing field `vitals`"},
      {R"({"type":"launch_logs","id":1,"recipe":"r"})", "missing field `lines`"},
      {R"({"type":"status","id":1,"on":""})", "a node id is 64 hex characters, got 0"},
      {R"({"type":"status","id":1,"on":")" + std::string(63, 'a') + "g\"}", "a node id is hexadecimal; byte 63 is not"},
      {R"({"type":"status","id":1,"on":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"pair_peer","id":1,"node":null,"code":"1"})", "invalid type: null, expected a string"},
      {R"({"type":"list_nodes","id":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"list_nodes","id":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"list_nodes","id":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"list_nodes","id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"list_nodes","id":null})", "invalid type: null, expected u32"},
      {R"({"type":"watch_fleet","id":1,"vitals":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"mint_join_code","id":1,"allow_control":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"hello","protocol_version":4,"token":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"list_nodes","id":1,"id":2})", "duplicate field `id`"},
      {R"({"type":"stop","id":1,"recipe":"Qwen"})", "recipe id contains a character that is not [a-z0-9.-]: 'Q'"},
      {R"({"type":"stop","id":1,"recipe":3})", "invalid type: integer `3`, expected a string"},
      {R"({"type":"launch","id":1,"recipe":"r","settings":{"k":[1]}})",
       "data did not match any variant of untagged enum SettingValue"},
      {R"({"type":"launch","id":1,"recipe":"r","settings":[]})", "invalid type: sequence, expected a map"},
      {R"({"type":"prepare_cluster","id":1,"recipe":"r","nodes":")" + kA + R"(","head":")" + kA + R"(","settings":{}})",
       "invalid type: string \"" + kA + "\", expected a sequence"},
      {R"({"type":"prepare_cluster","id":1,"recipe":"r","nodes":[")" + kA + R"(","x"],"head":")" + kA +
           R"(","settings":{}})",
       "a node id is 64 hex characters, got 1"},
      {R"(["list_nodes"])", "invalid length 0, expected struct variant ClientMsg::ListNodes with 1 element"},
      {R"(["list_nodes",3,4])", "invalid length 2, expected 1 element in sequence"},
      {R"(["launch_logs",1,"r"])", "invalid length 2, expected struct variant ClientMsg::LaunchLogs with 4 elements"},
      {R"(["preview_cluster",1,"r",[],")" + kA + R"("])",
       "invalid length 4, expected struct variant ClientMsg::PreviewCluster with 5 elements"},
  };
  // In the array rows the reported length leaves out the tag, so `["launch_logs",1,"r"]` has
  // length 2. The expected 4 includes the optional `on`. Too few elements give a message with the
  // variant's name, too many give one without it.
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.error) << c.text;
}

}  // namespace
