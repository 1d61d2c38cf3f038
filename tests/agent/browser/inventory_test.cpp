/*
 * Exercises how the session layer lists recipes and how a greeting's `ready` text is produced from
 * them. The listing test compares `listed_infos` with a direct `recipe_infos` call, then rewrites
 * a remote recipe between two listings. The `ready` test greets the same server states by two
 * routes, through `answer_text` and through `Session::hello`, and expects equal text. Remote
 * registries read from a shared in-memory file system, so a `put` reaches a registry set that was
 * built earlier.
 */
#include "agent/browser/session/inventory.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "agent/browser/connection.hpp"
#include "agent/runtime/runtime.hpp"
#include "channel.hpp"
#include "support/fake_fs.hpp"

namespace {

using registry::remote::RemoteRegistry;
using msg::server::ServerMsg;

// The built-in records are made once and handed out again; a remote registry's files may
// change between two greetings (`registry update`), so they are read each time.
TEST(Inventory, BuiltinRecordsAreKeptAndARemoteRegistryIsReadAgainEachTime) {
  const registry::RegistrySet builtin_only;
  const auto expected = session::recipe_infos(builtin_only, builtin_only.list());
  // Without this, the comparisons below would also pass on two empty lists.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(session::listed_infos(builtin_only), expected);
  // The repeat is the call that can meet kept records; it must still equal the direct result.
  EXPECT_EQ(session::listed_infos(builtin_only), expected);

  auto fs = std::make_shared<testsupport::MemoryFileSystem>();
  fs->put("/c/team/recipes/alpha.yaml", "model: org/first\ncontainer: img:1\nruntime: corvane\n");
  registry::RegistrySet with_remote;
  with_remote.remotes.push_back(
      RemoteRegistry{.name = "team", .url = "https://git.example/team", .path = "/c/team"}.with_fs(fs));
  auto model_of_alpha = [&] {
    for (const auto& info : session::listed_infos(with_remote))
      if (info.id.to_string() == "alpha") return info.model;
    return std::string("(not listed)");
  };
  EXPECT_EQ(model_of_alpha(), "org/first");
  // The path is the same and `with_remote` is untouched, so `org/second` can come from nothing but
  // a new read of the file.
  fs->put("/c/team/recipes/alpha.yaml", "model: org/second\ncontainer: img:1\nruntime: corvane\n");
  EXPECT_EQ(model_of_alpha(), "org/second");
}

// A tree of one recipe, beside the built-in one.
const builtin::EmbeddedFile kSolo{"solo.yaml", "model: org/solo\ncontainer: img:1\nruntime: corvane\n"};
// An entry is a pair of pointers, directory then file, with the unused one null.
const builtin::EmbeddedEntry kSoloEntries[] = {{nullptr, &kSolo}};
const builtin::EmbeddedDir kSoloTree{"", kSoloEntries};

// The `ready` a page greeting through the connection receives is written once per tree and
// node, and is what `hello` answers, byte for byte, whichever was written first; with a remote
// registry it is written afresh for each page.
TEST(Inventory, TheReadyAPageReceivesIsHellosForItsTreeAndNode) {
  runtime::Runtime rt(1);
  auto fs = std::make_shared<testsupport::MemoryFileSystem>();
  fs->put("/c/team/recipes/alpha.yaml", "model: org/first\ncontainer: img:1\nruntime: corvane\n");
  registry::RegistrySet builtin_only, solo, with_remote;
  solo.builtin_tree = &kSoloTree;
  with_remote.remotes.push_back(
      RemoteRegistry{.name = "team", .url = "https://git.example/team", .path = "/c/team"}.with_fs(fs));
  // Each state gets its own copy of the set and its own node facts, so equal text cannot rest on
  // shared pointers.
  auto state = [&](const registry::RegistrySet& set, std::optional<std::string> cannot_launch) {
    return std::make_shared<const server::ServerState>(server::ServerState{
        .registries = std::make_shared<const registry::RegistrySet>(set),
        .token = browsertest::kToken,
        .node = std::make_shared<const identity::NodeFacts>(identity::NodeFacts{.cannot_launch = cannot_launch}),
        .events = runtime::Broadcast<ServerMsg>::make(4),
        .blocking = rt.blocking(),
    });
  };
  const std::string hello = R"({"type":"hello","protocol_version":4,"token":")" + browsertest::kToken + "\"}";
  // Each call greets on a fresh session. A missing reply or an unwritten `ServerMsg` becomes a
  // text that cannot match, so the comparison fails and shows which case occurred.
  auto received = [&](std::shared_ptr<const server::ServerState> s) {
    session::Session page(s);
    auto reply = rt.block_on(server::answer_text(page, hello));
    EXPECT_EQ(page.greeting, session::Greeting::Greeted);
    if (!reply) return std::string("(no reply)");
    if (std::holds_alternative<ServerMsg>(*reply)) return std::string("(not the written ready)");
    return *std::get<std::shared_ptr<const std::string>>(*reply);
  };
  // The reference text: `hello` is called directly and its message serialized here.
  auto answered = [&](std::shared_ptr<const server::ServerState> s) {
    session::Session page(s);
    std::string text;
    rt.block_on(page.hello(session::BROWSER_PROTOCOL, browsertest::kToken)).serialize(text);
    return text;
  };
  const auto can = state(builtin_only, std::nullopt), cannot = state(builtin_only, "docker is not available"),
             other_tree = state(solo, std::nullopt), remote = state(with_remote, std::nullopt);
  // `can` and `cannot` share a tree and differ in node, while `other_tree` differs from `can` in
  // tree. Asking for the first two again after `other_tree` would expose a kept text handed to the
  // wrong state.
  for (const auto& s : {can, cannot, other_tree, can, cannot, remote}) EXPECT_EQ(received(s), answered(s));
  EXPECT_NE(received(cannot).find("\"can_launch_reason\":\"docker is not available\""), std::string::npos);
  EXPECT_NE(received(other_tree).find("org/solo"), std::string::npos);
  // `remote` was already greeted in the loop, so a text kept from then would still name
  // `org/first`.
  fs->put("/c/team/recipes/alpha.yaml", "model: org/second\ncontainer: img:1\nruntime: corvane\n");
  EXPECT_NE(received(remote).find("org/second"), std::string::npos);
}

}  // namespace
