// The browser channel end to end: the real server on loopback, Python's websockets as the
// page, raw sockets for the HTTP side. Every reply is compared byte for byte.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/browser/guard.hpp"
#include "channel.hpp"
#include "core/settings.hpp"
#include "core/version.hpp"
#include "protocol/json/codec.hpp"

using browsertest::Channel;
using browsertest::kToken;
using browsertest::ws_client;

namespace {

// Passed to the client as its origin. It comes from the guard's own constant, so the tests follow
// if that changes.
const std::string kPage(guard::PAGE_ORIGIN);
// The client's output is compared as text: each message received is a line that begins with "< ".
// Both protocol bounds are 4, which is why the hello with version 3 further down is refused.
const std::string kWelcome =
    std::string("< {\"type\":\"welcome\",\"protocol_min\":4,\"protocol_max\":4,\"agent_version\":\"") +
    std::string(version::kVersion) + "\"}\n";
// An action for the client script: what follows `send:` is the message itself, so it can be reused
// wherever a test needs a greeted session.
const std::string kHello = std::string("send:{\"type\":\"hello\",\"protocol_version\":4,\"token\":\"") + kToken + "\"}";

// What the test recipe set offers: listing order, unresolvable and ill-named entries gone.
const std::string kRecipes =
    "[{\"id\":\"alpha\",\"model\":\"org/Alpha-7B\",\"nodes\":1,\"runnable\":true,\"reason\":null,"
    "\"defaults\":{\"gpu_memory_utilization\":0.5,\"port\":8000,\"served_model_name\":\"alpha\","
    "\"trust_remote_code\":true}},"
    "{\"id\":\"foreign\",\"model\":\"org/f\",\"nodes\":1,\"runnable\":false,\"reason\":\"recipe targets runtime `elsewhere`; corvanectl launches the `corvane` runtime only\",\"defaults\":{}},"
    "{\"id\":\"zeta\",\"model\":\"org/zeta\",\"nodes\":2,\"runnable\":true,\"reason\":null,\"defaults\":{}},"
    "{\"id\":\"beta\",\"model\":\"org/beta\",\"nodes\":1,\"runnable\":true,\"reason\":null,\"defaults\":{}}]";

// The argument is raw JSON that fills two fields at once: the default text completes
// `"can_launch":` with true and goes on with a null reason. The schema is serialised from the
// program's own settings, so a new setting does not break these tests, while the recipes are
// compared with fixed text.
std::string ready(const std::string& can_launch = "true,\"can_launch_reason\":null") {
  return "< {\"type\":\"ready\",\"protocol_version\":4,\"schema\":" + json::to_json(settings::schema()) +
         ",\"recipes\":" + kRecipes + ",\"can_launch\":" + can_launch + "}\n";
}

// The id is pasted in as JSON text, so "3" becomes a number and "null" a real null. Null is
// expected where the error concerns the session and not one request.
std::string error(const std::string& id, const std::string& body) {
  return "< {\"type\":\"error\",\"id\":" + id + ",\"error\":" + body + "}\n";
}

// Each row is a client run of its own against one shared server, so a refused connection must also
// leave the server fit for the next row.
TEST(BrowserChannel, GreetingAndItsRefusals) {
  Channel ch;
  struct Case {
    const char* what;
    std::vector<std::string> actions;
    std::string want;
  };
  // A WebSocket client reports 1005 when the close frame carried no status code. The reason for a
  // refusal is therefore found in the error message before it, not in the close code.
  const std::string closed = "closed 1005\n";
  // Before the greeting every refusal ends the connection, and requests are answered with a null
  // id even when they carried one. The relayed launch gets `not_ready` and not `not_routable`, so
  // the greeting is checked before routing. The token must match in case and in length. After the
  // greeting, malformed text and binary frames still close the session, but a second hello gets an
  // error and the session goes on, which the `list_nodes` after it proves.
  const std::vector<Case> cases = {
      {"the right token", {"recv", kHello, "recv", "send:{\"type\":\"list_recipes\",\"id\":9}", "recv"},
       kWelcome + ready() + "< {\"type\":\"recipes\",\"id\":9,\"recipes\":" + kRecipes +
           ",\"on\":null,\"via\":null}\n"},
      {"a wrong token", {"recv", "send:{\"type\":\"hello\",\"protocol_version\":4,\"token\":\"" +
                                      std::string(64, 'f') + "\"}", "recv", "closed"},
       kWelcome + error("null", "{\"code\":\"not_paired\"}") + closed},
      {"the token in upper case", {"recv", "send:{\"type\":\"hello\",\"protocol_version\":4,\"token\":\"" +
                                               std::string("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef") +
                                               "\"}", "recv", "closed"},
       kWelcome + error("null", "{\"code\":\"not_paired\"}") + closed},
      {"the token and one more", {"recv", "send:{\"type\":\"hello\",\"protocol_version\":4,\"token\":\"" + kToken +
                                              "0\"}", "recv", "closed"},
       kWelcome + error("null", "{\"code\":\"not_paired\"}") + closed},
      {"protocol 3", {"recv", "send:{\"type\":\"hello\",\"protocol_version\":3,\"token\":\"" + kToken + "\"}", "recv",
                      "closed"},
       kWelcome + error("null", "{\"code\":\"unsupported_protocol\",\"min\":4,\"max\":4,\"requested\":3}") + closed},
      {"a request before hello", {"recv", "send:{\"type\":\"list_nodes\",\"id\":1}", "recv", "closed"},
       kWelcome + error("null", "{\"code\":\"not_ready\"}") + closed},
      {"a relayed launch before hello",
       {"recv", "send:{\"type\":\"launch\",\"id\":2,\"recipe\":\"alpha\",\"on\":\"" + std::string(64, 'a') + "\"}",
        "recv", "closed"},
       kWelcome + error("null", "{\"code\":\"not_ready\"}") + closed},
      {"an empty frame", {"recv", "send:", "recv", "closed"},
       kWelcome + error("null",
                        "{\"code\":\"invalid_message\",\"detail\":\"EOF while parsing a value at line 1 column 0\"}") +
           closed},
      {"an empty object", {"recv", "send:{}", "recv", "closed"},
       kWelcome + error("null", "{\"code\":\"invalid_message\",\"detail\":\"missing field `type` at line 1 column 2\"}") +
           closed},
      {"not JSON after the greeting", {"recv", kHello, "recv", "send:hello", "recv", "closed"},
       kWelcome + ready() + error("null", "{\"code\":\"invalid_message\",\"detail\":\"expected value at line 1 column 1\"}") +
           closed},
      {"a binary frame after the greeting", {"recv", kHello, "recv", "bin:7b7d", "recv", "closed"},
       kWelcome + ready() +
           error("null", "{\"code\":\"invalid_message\",\"detail\":\"binary frames are not accepted\"}") + closed},
      {"two hellos", {"recv", kHello, "recv", kHello, "recv", "send:{\"type\":\"list_nodes\",\"id\":3}", "recv"},
       kWelcome + ready() + error("null", "{\"code\":\"invalid_message\",\"detail\":\"already greeted\"}") +
           "< {\"type\":\"nodes\",\"id\":3,\"nodes\":[]}\n"},
  };
  for (const auto& c : cases) {
    // The row's name goes into the failure message, since all the rows fail on this same line.
    EXPECT_EQ(ws_client(ch.url(), kPage, c.actions), c.want) << c.what;
  }
}

TEST(BrowserChannel, AnAgentThatCannotLaunchSaysWhyInReady) {
  // The reason alone decides this: the option is empty in the other tests, and there the greeting
  // says that launching is possible.
  Channel ch(Channel::Options{.can_launch_reason = "docker is not available"});
  std::string got = ws_client(ch.url(), kPage, {"recv", kHello, "recv"});
  // Looks for a fragment because the greeting test already compares the whole message. The closing
  // brace and line feed in the fragment pin these two fields to the message's end.
  EXPECT_NE(got.find(",\"can_launch\":false,\"can_launch_reason\":\"docker is not available\"}\n"), std::string::npos)
      << got;
  // Recipes still say whether they could run.
  EXPECT_NE(got.find("{\"id\":\"alpha\",\"model\":\"org/Alpha-7B\",\"nodes\":1,\"runnable\":true,"), std::string::npos);
}

TEST(BrowserChannel, EveryOperationOfAServiceThisBuildLacksSaysSoWithItsId) {
  Channel ch;
  // A well-formed node id that names no machine this agent knows, so requests pass parsing and
  // fail, if at all, for want of a service.
  const std::string node(64, 'a');
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::string not_ready = "{\"code\":\"not_ready\"}";
  // Not every row is an error. Listing nodes gives an empty list, confirming or rejecting a
  // pairing gives a decision that trusts nothing, and revoking a join code gives an invitation
  // with no code. Ids run from 1 to 22 without repeating, so a reply that carries another
  // request's id cannot pass unnoticed.
  const std::vector<Case> cases = {
      {"{\"type\":\"list_nodes\",\"id\":1}", "< {\"type\":\"nodes\",\"id\":1,\"nodes\":[]}\n"},
      {"{\"type\":\"watch_fleet\",\"id\":2,\"vitals\":true}", "< {\"type\":\"nodes\",\"id\":2,\"nodes\":[]}\n"},
      {"{\"type\":\"pair_peer\",\"id\":3,\"node\":\"" + node + "\",\"code\":\"12345678\"}", error("3", not_ready)},
      {"{\"type\":\"pair_peer_at\",\"id\":4,\"target\":\"10.0.0.2\",\"code\":\"12345678\"}", error("4", not_ready)},
      {"{\"type\":\"mint_join_code\",\"id\":5,\"allow_control\":true}", error("5", not_ready)},
      {"{\"type\":\"confirm_pairing\",\"id\":6,\"node\":\"" + node + "\",\"allow_control\":false}",
       "< {\"type\":\"pair_decision\",\"id\":6,\"node\":\"" + node +
           "\",\"trusted\":false,\"detail\":\"there is no exchange waiting on this connection. Pair again \u2014 the "
           "words are only meaningful for the exchange that produced them.\"}\n"},
      {"{\"type\":\"reject_pairing\",\"id\":7,\"node\":\"" + node + "\"}",
       "< {\"type\":\"pair_decision\",\"id\":7,\"node\":\"" + node +
           "\",\"trusted\":false,\"detail\":\"there was no exchange waiting; nothing was trusted.\"}\n"},
      {"{\"type\":\"revoke_join_code\",\"id\":8}",
       "< {\"type\":\"join_invitation\",\"id\":8,\"code\":null,\"addresses\":[],\"expires_in_s\":0}\n"},
      {"{\"type\":\"unpair_peer\",\"id\":9,\"node\":\"" + node + "\"}", error("9", not_ready)},
      {"{\"type\":\"preview\",\"id\":10,\"recipe\":\"alpha\"}", error("10", not_ready)},
      {"{\"type\":\"launch\",\"id\":11,\"recipe\":\"alpha\",\"settings\":{\"port\":9000}}", error("11", not_ready)},
      {"{\"type\":\"stop\",\"id\":12,\"recipe\":\"alpha\"}", error("12", not_ready)},
      {"{\"type\":\"status\",\"id\":13}", error("13", not_ready)},
      {"{\"type\":\"preview_cluster\",\"id\":14,\"recipe\":\"zeta\",\"nodes\":[],\"head\":\"" + node +
           "\",\"settings\":{}}",
       error("14", not_ready)},
      {"{\"type\":\"prepare_cluster\",\"id\":15,\"recipe\":\"zeta\",\"nodes\":[],\"head\":\"" + node +
           "\",\"settings\":{}}",
       error("15", not_ready)},
      {"{\"type\":\"commit_cluster\",\"id\":16,\"epoch\":\"e1\"}", error("16", not_ready)},
      {"{\"type\":\"abort_cluster\",\"id\":17,\"epoch\":\"e1\"}", error("17", not_ready)},
      {"{\"type\":\"stop_cluster\",\"id\":18}", error("18", not_ready)},
      {"{\"type\":\"launch_stats\",\"id\":19,\"recipe\":\"alpha\"}", error("19", not_ready)},
      {"{\"type\":\"launch_logs\",\"id\":20,\"recipe\":\"alpha\",\"lines\":0}", error("20", not_ready)},
      // Without a fleet view no `on` is this machine; without a relay none can be reached.
      {"{\"type\":\"list_recipes\",\"id\":21,\"on\":\"" + node + "\"}",
       error("21", "{\"code\":\"not_routable\",\"node\":\"" + node +
                       "\",\"reason\":\"this agent has no way to reach other machines\"}")},
      {"{\"type\":\"launch_logs\",\"id\":22,\"recipe\":\"alpha\",\"lines\":0,\"on\":\"" + node + "\"}",
       error("22", "{\"code\":\"not_routable\",\"node\":\"" + node +
                       "\",\"reason\":\"this agent has no way to reach other machines\"}")},
  };
  // All the requests go through one connection, and each is followed by a receive, so the replies
  // are compared in the order the requests were sent.
  std::vector<std::string> actions{"recv", kHello, "recv"};
  // Starts with the welcome but leaves out the ready line, which is cut from the client's output
  // before the comparison.
  std::string want = kWelcome;
  for (const auto& c : cases) {
    actions.push_back("send:" + c.request);
    actions.push_back("recv");
    want += c.reply;
  }
  std::string got = ws_client(ch.url(), kPage, actions);
  // The session stays up through all of them: only the greeting's lines differ.
  auto after_ready = got.find('\n', got.find("< {\"type\":\"ready\""));
  // Has to stop the test here: with no match the position is the largest value of its type, adding
  // 1 wraps it to 0, and the second `substr` below would return the whole output.
  ASSERT_NE(after_ready, std::string::npos) << got;
  // Joins what comes before the ready line to what comes after it.
  EXPECT_EQ(got.substr(0, got.find("< {\"type\":\"ready\"")) + got.substr(after_ready + 1), want);
}

TEST(BrowserChannel, AMessageOfExactlyTheLimitIsReadAndOneByteMoreEndsTheConnection) {
  Channel ch;
  // The limit is 65536 bytes, or 64 KiB, and is inclusive. The reply to the first run shows that
  // the big message was read as an ordinary request with id 7. One byte more gives close code
  // 1009, the WebSocket code for a message too big to process, and no error message of the
  // server's own.
  EXPECT_EQ(ws_client(ch.url(), kPage, {"recv", kHello, "recv", "big:65536", "recv"}),
            kWelcome + ready() + "< {\"type\":\"nodes\",\"id\":7,\"nodes\":[]}\n");
  // No reply: the WebSocket layer fails the connection with its own close code.
  EXPECT_EQ(ws_client(ch.url(), kPage, {"recv", kHello, "recv", "big:65537", "closed"}),
            kWelcome + ready() + "closed 1009\n");
}

TEST(BrowserChannel, EventsReachOnlyAGreetedPage) {
  Channel ch;
  // Atomic because the publishing thread reads it while the test's thread writes it.
  std::atomic<bool> stop{false};
  // Events go out all the time, before the greeting as after it.
  std::thread publisher([&stop, events = ch.state().events]() mutable {
    using msg::server::ServerMsg;
    // Any event would do; this one is short and has a fixed text that can be compared exactly.
    auto node = fleet::NodeId::parse(std::string(64, 'b')).value();
    ServerMsg event{ServerMsg::FleetEvent{msg::fleet::FleetEvent{msg::fleet::FleetEvent::NodeGone{node}}}};
    while (!stop) {
      // One event about every 2 ms means that some dozens go out during the client's 100 ms pause
      // before its hello.
      events.send(event);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The pause gives early events time to pile up. If one reached the page before the greeting was
  // done, the second receive would print it in place of the ready message.
  std::string got = ws_client(ch.url(), kPage, {"recv", "sleep:100", kHello, "recv", "recv", "recv"});
  // The thread must be stopped and joined before the test ends, because destroying a `std::thread`
  // that is still joinable terminates the program.
  stop = true;
  publisher.join();
  const std::string event =
      "< {\"type\":\"fleet_event\",\"event\":{\"change\":\"node_gone\",\"node\":\"" + std::string(64, 'b') + "\"}}\n";
  // Ready has to come straight after the welcome, and events follow without the page asking for
  // them.
  EXPECT_EQ(got, kWelcome + ready() + event + event);
}

TEST(BrowserChannel, ManyConnectionsLeaveNoDescriptorOrSessionBehind) {
  Channel ch;
  // Taken once the server is up, so its listener and the runtime's own descriptors are part of the
  // baseline.
  const std::size_t before = browsertest::open_fds();
  // The client is a separate process, so its sockets do not count here: a surplus afterwards would
  // come from the server's side. The printed totals confirm that the rounds really took place, as
  // a client that gave up early would leave nothing to leak.
  EXPECT_EQ(ws_client(ch.url(), kPage, {"token:" + kToken, "loop:100", "many:50", "loop:50"}), "looped 100\nmany 50\nlooped 50\n");
  // Every session let go of its event receiver and every socket was closed.
  browsertest::expect_sessions_released(ch, before);
}

}  // namespace
