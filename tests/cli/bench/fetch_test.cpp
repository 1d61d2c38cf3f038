// Artifact fetch against a scripted node (one connection per chunk): the transfer's checks,
// the paths it refuses, and files that are written whole, new, or not at all.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/commands/bench/fetch.hpp"
#include "scripted_node.hpp"

namespace {

namespace fs = std::filesystem;
using benchtest::Script;
using commands::bench::BenchExit;
using commands::bench::FetchedFile;
using msg::bench::BenchRep;
using msg::bench::BenchReq;
using msg::bench_event::ArtifactKind;
using msg::bench_event::ArtifactMeta;

// SHA-256 of the five bytes `hello`, the content that the scripted chunks carry.
const std::string kHelloSha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// SHA-256 of no bytes at all. An empty artifact is still checked against a digest.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The decoder must accept exactly one spelling for each byte string. `Zg==` is valid because the
// last four bits of `g` (32) are zero, but `h` is 33 and leaves a bit set, so `Zh==` is refused.
// `Zm9=` fails in the same way. Wrong padding, text after the padding, spaces, line breaks and the
// URL-safe alphabet are refused too.
TEST(BenchFetch, Base64IsDecodedStrictly) {
  for (auto [text, bytes] : {std::pair{"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"aGVsbG8=", "hello"}}) {
    auto got = commands::bench::decode_base64(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error();
    EXPECT_EQ(*got, bytes);
  }
  for (const char* bad : {"Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9", "-_8=", "Zm9v\n"}) {
    EXPECT_FALSE(commands::bench::decode_base64(bad).ok()) << bad;
  }
}

// The kind is fixed to Extra, since none of these tests varies it.
ArtifactMeta meta(std::string name, std::string path, std::uint64_t bytes, std::string sha) {
  return ArtifactMeta{std::move(name), std::move(path), bytes, std::move(sha), ArtifactKind::Extra};
}

// A listed path comes from the node and is later joined to the local output directory, so it must
// not be able to lead out of it. Dots are refused only when they form a whole component: `a..b/.c`
// passes, while `./a`, `a/.` and `../x` don't. Empty components, a trailing slash and backslashes
// are refused as well.
TEST(BenchFetch, OnlyPlainRelativePathsAreAccepted) {
  for (const char* ok : {"a", "gates/g1/record.json", "a..b/.c"}) {
    EXPECT_TRUE(commands::bench::check_relative_path(meta("x", ok, 0, "")).ok()) << ok;
  }
  for (const char* bad : {"/etc/passwd", "../x", "a/../../x", "a//b", "./a", "a/.", "a\\b", "a/"}) {
    auto got = commands::bench::check_relative_path(meta("x", bad, 0, ""));
    ASSERT_FALSE(got.ok()) << bad;
    // The path is quoted through `debug_str`, so a backslash or control character in it is shown
    // escaped.
    EXPECT_EQ(got.error().obj.message,
              "artifact x names " + base::text::debug_str(bad) + ", which is not a plain relative path");
    EXPECT_EQ(got.error().obj.code, "bad_args");
    EXPECT_EQ(got.error().exit, BenchExit::Usage);
  }
  // An empty path gets a message of its own, as quoting nothing would tell the user little.
  EXPECT_EQ(commands::bench::check_relative_path(meta("x", "", 0, "")).error().obj.message,
            "artifact x has an empty path");
}

// Script for the first connection of a fetch, which asks for the list of artifacts.
Script listing(std::vector<ArtifactMeta> items) {
  Script s;
  s.frames = {benchtest::reply(BenchRep{BenchRep::Artifacts{benchtest::job(), std::move(items)}})};
  return s;
}

// The offset counts decoded bytes, not base64 characters. After `aGVs`, four characters that
// decode to three bytes, the next chunk starts at 3.
Script chunk(const char* name, std::uint64_t offset, const char* b64, bool eof) {
  Script s;
  s.frames = {benchtest::reply(BenchRep{BenchRep::Chunk{benchtest::job(), name, offset, b64, eof}})};
  return s;
}

// A file that can't be opened also reads as an empty string, so whether a file exists is checked
// with `entries`.
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Directories are listed along with files, so a leftover empty folder is noticed too. The result
// is sorted because directory iteration has no defined order, and a missing directory counts as
// empty.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// One client and one node that trust each other, with a fresh temporary directory to write into.
// The pins must go both ways, since each side checks the other in the handshake.
struct Fetch {
  benchtest::Client client;
  benchtest::Machine node;
  testsupport::TempDir out;
  Fetch() {
    benchtest::pin(client.me, node);
    benchtest::pin(node, client.me);
  }
  // The target `run` doesn't exist beforehand. That lets a test on the parent directory see
  // whether the fetch created it.
  base::Result<std::vector<FetchedFile>, commands::bench::BenchError> run(const benchtest::ScriptedNode& at) {
    return commands::bench::fetch_artifacts(client.session, {"box", {at.endpoint()}}, benchtest::job(),
                                            out.path() / "run");
  }
};

// The first run writes two files, one of them empty and inside a subfolder. The second run meets a
// file that is already there and must fail without touching it.
TEST(BenchFetch, WritesEveryArtifactWholeAndNeverOverAnExistingFile) {
  Fetch f;
  // One script for each connection in the order they are used: the list, two chunks of `log`, and
  // one for `e`. An artifact of zero bytes still takes a request, whose answer is an empty chunk
  // with eof set.
  const std::vector<Script> scripts = {listing({meta("log", "a.txt", 5, kHelloSha), meta("e", "sub/empty", 0, kEmptySha)}),
                                       chunk("log", 0, "aGVs", false), chunk("log", 3, "bG8=", true),
                                       chunk("e", 0, "", true)};
  {
    benchtest::ScriptedNode node(f.node, scripts);
    auto got = f.run(node);
    ASSERT_TRUE(got.ok()) << got.error().obj.message;
    const fs::path dest = f.out.path() / "run";
    EXPECT_EQ(*got, (std::vector<FetchedFile>{{"log", "a.txt", (dest / "a.txt").string(), 5, kHelloSha},
                                              {"e", "sub/empty", (dest / "sub/empty").string(), 0, kEmptySha}}));
    EXPECT_EQ(contents(dest / "a.txt"), "hello");
    EXPECT_EQ(contents(dest / "sub/empty"), "");
    const auto asked = node.requests();
    ASSERT_EQ(asked.size(), 4u);
    // Request 0 is the list and request 1 the first chunk, so this is the second chunk. It must
    // continue at 3, the number of bytes decoded so far.
    EXPECT_EQ(asked[2], (BenchReq{BenchReq::ArtifactChunk{benchtest::job(), "log", 3, 524288}}));
  }
  {
    // The same job again: the first file is refused and left as it was.
    std::ofstream(f.out.path() / "run" / "a.txt", std::ios::trunc) << "mine";
    // The temporary stream above is closed at the end of its statement, so `mine` is on disk
    // before the fetch starts.
    benchtest::ScriptedNode node(f.node, scripts);
    auto got = f.run(node);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().obj.message, "writing " + (f.out.path() / "run" / "a.txt").string() + ": File exists");
    EXPECT_EQ(got.error().obj.code, "io");
    EXPECT_EQ(contents(f.out.path() / "run" / "a.txt"), "mine");
    // The same three entries as after the first run: the refused write leaves no partial or
    // temporary file beside `a.txt`.
    EXPECT_EQ(entries(f.out.path() / "run"), (std::vector<std::string>{"a.txt", "sub", "sub/empty"}));
  }
}

// Each row makes the transfer fail at a different check, and in each the output directory must end
// up as empty as it began.
TEST(BenchFetch, AFailedTransferLeavesNoFileBehind) {
  Script cut;  // the node goes away without answering the chunk
  cut.hold = false;
  struct Case {
    const char* what;
    std::vector<Script> scripts;
    // Left empty where the text isn't compared, as for the connection that is cut.
    std::string message;
    // Requests the node should have seen, counting the one for the list. It shows how early the
    // fetch gave up.
    std::size_t asked;
  };
  const std::vector<ArtifactMeta> hello = {meta("log", "a.txt", 5, kHelloSha)};
  // Digests are compared as text, so an upper-case spelling of the right one is refused. The size
  // is checked while data arrives: three bytes against two promised fail at once, although eof was
  // not reached. An empty chunk without eof is refused because it would never move the offset
  // forward. The climbing path is refused from the list alone, so there is only 1 request.
  std::vector<Case> cases = {
      {"cut short", {listing(hello), chunk("log", 0, "aGVs", false), cut}, "", 3},
      {"wrong digest", {listing({meta("log", "a.txt", 5, std::string(64, '0'))}), chunk("log", 0, "aGVsbG8=", true)},
       "artifact log: sha256 " + kHelloSha + " arrived, " + std::string(64, '0') + " promised", 2},
      {"upper-case digest", {listing({meta("log", "a.txt", 5, "2CF24DBA" + kHelloSha.substr(8))}),
                             chunk("log", 0, "aGVsbG8=", true)},
       "artifact log: sha256 " + kHelloSha + " arrived, 2CF24DBA" + kHelloSha.substr(8) + " promised", 2},
      {"too few bytes", {listing(hello), chunk("log", 0, "aGVs", true)}, "artifact log: 3 bytes arrived, 5 promised",
       2},
      {"too many bytes", {listing({meta("log", "a.txt", 2, kHelloSha)}), chunk("log", 0, "aGVs", false)},
       "artifact log: more than the 2 bytes promised", 2},
      {"empty chunk", {listing(hello), chunk("log", 0, "", false)}, "artifact log: empty chunk before eof at offset 0",
       2},
      {"bad base64", {listing(hello), chunk("log", 0, "aGVs!", false)}, "artifact log: bad base64: invalid length 5",
       2},
      {"other offset", {listing(hello), chunk("log", 2, "aGVs", false)}, "artifact log: asked for offset 0, got 2", 2},
      {"climbing path", {listing({meta("log", "../a.txt", 5, kHelloSha)})},
       "artifact log names \"../a.txt\", which is not a plain relative path", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each row, so files left by one case can't be blamed on the next.
    Fetch f;
    benchtest::ScriptedNode node(f.node, c.scripts);
    auto got = f.run(node);
    ASSERT_FALSE(got.ok());
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().obj.message, c.message);
    }
    EXPECT_EQ(node.requests().size(), c.asked);
    // Looks at the parent, so even an empty `run` folder would fail the check.
    EXPECT_EQ(entries(f.out.path()), std::vector<std::string>{});
    if (std::string_view(c.what) == "other offset") {
      EXPECT_EQ(got.error().obj.node, "box");
    }
  }
}

// No artifacts is a success with an empty result, and not an error. The directory is not created
// either, as there is nothing to put in it.
TEST(BenchFetch, AJobWithoutArtifactsCreatesNothing) {
  Fetch f;
  benchtest::ScriptedNode node(f.node, {listing({})});
  auto got = f.run(node);
  ASSERT_TRUE(got.ok()) << got.error().obj.message;
  EXPECT_TRUE(got->empty());
  EXPECT_FALSE(fs::exists(f.out.path() / "run"));
  EXPECT_EQ(commands::bench::to_line(*got), "[]");
}

}  // namespace
