// A command line is parsed on the command tree pruned to its words: it must read as it
// does on the whole tree, help must come out the same, and refusals out of the whole tree.

#include <gtest/gtest.h>

#include "cli/args/tree.hpp"

using namespace args;
using Words = std::vector<std::string>;

namespace {

struct Outcome {
  int status = 0;
  std::string text;
  bool to_stderr = false;
  std::optional<Cli> cli;
  std::string read_error;
};

Outcome outcome(const std::variant<Matches, Exit>& r) {
  Outcome o;
  if (const auto* exit = std::get_if<Exit>(&r)) {
    o.status = exit->status;
    o.text = exit->text;
    o.to_stderr = exit->to_stderr;
    return o;
  }
  auto cli = read_cli(std::get<Matches>(r));
  if (cli) o.cli = std::move(*cli);
  else o.read_error = cli.error().message;
  return o;
}

TEST(PrunedTree, ReadsEveryCommandLineAsTheWholeTreeDoes) {
  struct Case {
    Words words;
    bool pruned;  // whether the answer may come from the pruned tree
  };
  const std::vector<Case> cases = {
      {{"list"}, true},
      {{"list", "--all", "--registry", "corvane"}, true},
      {{"--config-dir", "/c", "list"}, true},
      {{"list", "--config-dir=/c"}, true},
      {{"recipe", "show", "list"}, true},
      {{"show", "run"}, true},
      {{"search", "--", "--all"}, true},
      {{"agent", "run", "--port", "1", "--peer-port", "2", "--no-discovery"}, true},
      {{"agent", "status"}, true},
      {{"registry", "add", "a", "https://x/y.git", "--subpath="}, true},
      {{"bench", "status", "--node", "n"}, false},
      {{"peer", "list"}, true},
      {{"status"}, true},
      {{"--version"}, true},
      {{"-V", "list"}, true},
      {{"list", "--version"}, false},
      // Help lists commands no word named: the pruned tree holds them hollow.
      {{"--help"}, true},
      {{"-h"}, true},
      {{"help"}, true},
      {{"help", "agent", "run"}, true},
      {{"agent", "run", "--help"}, true},
      {{"agent", "--help"}, true},
      {{"recipe", "-h"}, true},
      {{"registry", "help"}, true},
      {{"bench", "--help"}, true},
      // Refusals may name or suggest any command.
      {{}, false},
      {{"agent"}, false},
      {{"agent", "list"}, false},
      {{"lsit"}, false},
      {{"list", "extra"}, false},
      {{"list", "--all=yes"}, false},
      {{"run"}, false},
      {{"registry", "--config-dir"}, false},
      {{"agent", "run", "--port", "x"}, false},
  };
  const Style style{false, 100};
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += "[" + w + "] ";
    SCOPED_TRACE(shown);
    ParsedLine line = parse_line(c.words, style, style);
    EXPECT_EQ(line.tree->pruned(), c.pruned);
    auto whole = build_tree();
    Outcome want = outcome(parse(*whole, c.words, style, style));
    Outcome got = outcome(line.result);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.to_stderr, want.to_stderr);
    EXPECT_EQ(got.cli.has_value(), want.cli.has_value());
    if (got.cli && want.cli) {
      EXPECT_TRUE(*got.cli == *want.cli);
    }
    EXPECT_EQ(got.read_error, want.read_error);
  }
}

TEST(PrunedTree, DeclaresOnlyTheCommandsTheWordsName) {
  Tree tree("t", "1", "T", Words{"go", "--fast", "now"}, true);
  ASSERT_TRUE(tree.pruned());
  Command root = tree.root();
  EXPECT_FALSE(root.subcommand("stay", "Stay").declared());
  // What is declared on a command left out goes nowhere, its subcommands included; help
  // still lists it.
  Command skipped = root.subcommand("skip", "Skip");
  skipped.arg(flag("x", "X"));
  EXPECT_FALSE(skipped.subcommand("now", "Now").declared());
  Command go = root.subcommand("go", "Go");
  ASSERT_TRUE(go.declared());
  go.arg(flag("fast", "Fast"));
  Command now = go.subcommand("now", "Now");
  EXPECT_TRUE(now.declared());
  auto r = parse(tree, {"go", "--fast", "now"}, Style{}, Style{});
  ASSERT_TRUE(std::holds_alternative<Matches>(r));
  auto sub = std::get<Matches>(r).subcommand();
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->second.flag("fast").value());
  EXPECT_EQ(sub->second.subcommand()->first, "now");
  auto help = parse(tree, {"--help"}, Style{}, Style{});
  ASSERT_TRUE(std::holds_alternative<Exit>(help));
  const std::string& text = std::get<Exit>(help).text;
  EXPECT_NE(text.find("  stay  Stay\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  skip  Skip\n"), std::string::npos) << text;
}

}  // namespace
