// The session's relay to other machines: which requests go elsewhere, what the relay is
// given, and how its answer reaches the page.

#include <gtest/gtest.h>

#include "agent/browser/session/remote.hpp"
#include "agent/browser/session/session.hpp"
#include "agent/runtime/runtime.hpp"
#include "channel.hpp"

namespace {

using msg::ClientMsg;
using msg::control::ControlRep;
using msg::control::ControlReq;
using msg::server::ServerMsg;
using E = msg::error::AgentError;
using session::remote::Relayed;

// Gives an id whose bytes are all `b`, so two calls with the same number compare equal and
// `nid(7)` and `nid(9)` can never be mistaken for each other.
fleet::NodeId nid(std::uint8_t b) {
  fleet::NodeId::Bytes bytes;
  bytes.fill(b);
  return fleet::NodeId::from_bytes(bytes);
}

// `name` has to parse as a recipe id, because the result is unwrapped without a check.
id::RecipeId recipe(const char* name) { return id::RecipeId::parse(name).value(); }

// Runs `as_remote` over a table of page messages. A request that names a node must come back as
// that node paired with the control request to send it, and the page's own message id is not part
// of what is sent.
TEST(SessionRelay, OnlyTheSevenRelayableRequestsWithOnGoElsewhere) {
  const auto far = nid(7);
  const auto r = recipe("gemma-4-31b-nvfp4");
  struct Case {
    ClientMsg msg;
    // Empty when the message has to stay with this agent: either it names no node, as the second
    // `Status` does, or it is of a kind that is not relayed, as `ListNodes` is.
    std::optional<ControlReq> want;
  };
  const Case cases[] = {
      {ClientMsg{ClientMsg::ListRecipes{1, far}}, ControlReq{ControlReq::ListRecipes{}}},
      {ClientMsg{ClientMsg::Stop{2, r, far}}, ControlReq{ControlReq::Stop{r}}},
      {ClientMsg{ClientMsg::Status{3, far}}, ControlReq{ControlReq::Status{}}},
      {ClientMsg{ClientMsg::LaunchStats{4, r, far}}, ControlReq{ControlReq::Stats{r}}},
      // The page's line count is passed on as sent: the serving node applies its limits.
      {ClientMsg{ClientMsg::LaunchLogs{5, r, 0, far}}, ControlReq{ControlReq::Logs{r, 0}}},
      {ClientMsg{ClientMsg::LaunchLogs{6, r, 10000, far}}, ControlReq{ControlReq::Logs{r, 10000}}},
      {ClientMsg{ClientMsg::Status{7, std::nullopt}}, std::nullopt},
      {ClientMsg{ClientMsg::ListNodes{8}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = session::remote::as_remote(c.msg);
    // Has to be an ASSERT: `c.want` is dereferenced further down, and that is only valid once both
    // sides are known to agree on having a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, far);
    EXPECT_EQ(got->second, *c.want);
  }
}

// `rep_to_msg` is given the original request along with the reply, because the reply alone can't
// show whether it answers what was asked. The first argument is the page's message id and comes
// back in each result.
TEST(SessionRelay, RepliesBecomeThePagesMessagesMarkedWithWhereTheyCameFrom) {
  const auto far = nid(7), voucher = nid(9);
  const auto r = recipe("gemma-4-31b-nvfp4");
  // The page's id 3 goes in front, and the node that answered and the one that vouched are
  // appended, so `Started{r, "c1", nullopt}` becomes `Started{3, r, "c1", nullopt, far, voucher}`.
  EXPECT_EQ(session::remote::rep_to_msg(3, far, voucher, ControlReq{ControlReq::Launch{r, {}}},
                                        ControlRep{ControlRep::Started{r, "c1", std::nullopt}}),
            (ServerMsg{ServerMsg::Started{3, r, "c1", std::nullopt, far, voucher}}));
  // With no voucher the last field stays empty, while the answering node is still filled in.
  EXPECT_EQ(session::remote::rep_to_msg(4, far, std::nullopt, ControlReq{ControlReq::Status{}},
                                        ControlRep{ControlRep::Status{}}),
            (ServerMsg{ServerMsg::Status{4, {}, far, std::nullopt}}));
  // A refusal carries the remote's error as it is, without who refused.
  E denied{E::ControlRefused{far, "no"}};
  EXPECT_EQ(session::remote::rep_to_msg(5, far, std::nullopt, ControlReq{ControlReq::Status{}},
                                        ControlRep{ControlRep::Refused{far, denied}}),
            (ServerMsg{ServerMsg::Error{5, denied}}));
  // An answer of another kind.
  auto mismatch = session::remote::rep_to_msg(6, far, std::nullopt, ControlReq{ControlReq::Stop{r}},
                                             ControlRep{ControlRep::Started{r, "c1", std::nullopt}});
  // Serialized only so that a failing comparison below prints the message that really came back.
  std::string shown;
  mismatch.serialize(shown);
  // A `Started` in reply to a `Stop` turns into an error under the page's id 6. Its text quotes
  // the node's short form and the whole answer, with the absent endpoint written as `None`, so the
  // wording is pinned here as well.
  EXPECT_EQ(session::remote::rep_to_msg(6, far, std::nullopt, ControlReq{ControlReq::Stop{r}},
                                        ControlRep{ControlRep::Started{r, "c1", std::nullopt}}),
            (ServerMsg{ServerMsg::Error{
                6, E{E::InvalidMessage{"the answer relayed for " + far.short_form() +
                                       " did not match the request: Started { recipe: RecipeId(\"gemma-4-31b-nvfp4\"), "
                                       "container: \"c1\", endpoint: None }"}}}}))
      << shown;
}

// A relay that records what it was asked and answers from a script.
class ScriptedRelay final : public session::remote::ControlRelay {
 public:
  // Requests in the order they arrived, so a test can check both the target and how many calls
  // were made.
  std::vector<std::pair<fleet::NodeId, ControlReq>> asked;
  // Starts as a failure, so a test that forgets to set an answer gets an error and not an empty
  // success.
  base::Result<Relayed, E> answer = base::fail(E{E::NotReady{}});
  // The call is recorded before the answer is given, so failed calls show up in `asked` too. The
  // answer is copied out and stays in place for later calls until the test replaces it.
  runtime::Task<base::Result<Relayed, E>> control(fleet::NodeId target, ControlReq req) override {
    asked.emplace_back(target, req);
    co_return answer;
  }
};

TEST(SessionRelay, AGreetedSessionHandsRequestsForOtherMachinesToTheRelay) {
  // Declared first so that it is destroyed last, after the session and the state that use its
  // blocking pool.
  runtime::Runtime rt(1);
  auto relay = std::make_shared<ScriptedRelay>();
  relay->answer = Relayed{ControlRep{ControlRep::Status{}}, std::nullopt};
  auto state = std::make_shared<server::ServerState>(server::ServerState{
      .registries = std::make_shared<const registry::RegistrySet>(browsertest::test_registries()),
      .token = browsertest::kToken,
      .events = runtime::Broadcast<ServerMsg>::make(4),
      // The greeting lists the registries' recipes, which reads the disk: on the pool, as the agent does.
      .blocking = rt.blocking(),
      .relay = relay,
  });
  // The test keeps its own pointer to `state`, which lets it change the relay later under a
  // session that is already greeted.
  session::Session s(state);
  // The greeting comes before any request and presents the same token the state was built with.
  rt.block_on(s.handle(ClientMsg{ClientMsg::Hello{session::BROWSER_PROTOCOL, browsertest::kToken}}));
  const auto far = nid(7);
  auto got = rt.block_on(s.handle(ClientMsg{ClientMsg::Status{1, far}}));
  EXPECT_EQ(got, (ServerMsg{ServerMsg::Status{1, {}, far, std::nullopt}}));
  // One entry also shows that the greeting itself was not relayed. ASSERT, because the next line
  // indexes the first element.
  ASSERT_EQ(relay->asked.size(), 1u);
  EXPECT_EQ(relay->asked[0].first, far);

  // A relay failure reaches the page unchanged; without a relay there is no way at all.
  relay->answer = base::fail(E{E::NotRoutable{far, "gone"}});
  EXPECT_EQ(rt.block_on(s.handle(ClientMsg{ClientMsg::Status{2, far}})),
            (ServerMsg{ServerMsg::Error{2, E{E::NotRoutable{far, "gone"}}}}));
  // The same session must notice the change, so the relay has to be looked up for each request and
  // not remembered from the greeting.
  state->relay = nullptr;
  EXPECT_EQ(rt.block_on(s.handle(ClientMsg{ClientMsg::Status{3, far}})),
            (ServerMsg{ServerMsg::Error{3, E{E::NotRoutable{far, "this agent has no way to reach other machines"}}}}));
}

}  // namespace
