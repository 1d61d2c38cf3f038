// The command tree: command lines read into records, refusals, help and version.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "args_support.hpp"
#include "cli/args/help.hpp"
#include "support/paths.hpp"

using namespace args;
using testsupport::parse_line;
using Words = std::vector<std::string>;
using C = CliCommand;

namespace {

// Builds the record a row expects. A row that gives no dir expects nullopt, so it also checks that
// no configuration directory was read from the line.
Cli cli(CliCommand c, std::optional<std::filesystem::path> dir = std::nullopt) { return Cli{std::move(dir), std::move(c)}; }

C agent_run(AgentCommand::Run r) { return C{C::Agent{AgentCommand{r}}}; }

struct Case {
  Words words;
  Cli expected;
};

// Runs every row through the parser and compares the whole record, not only the fields the row is
// about. A failed ASSERT returns from this helper alone: the rows after it are skipped, but the
// calling test carries on.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string line;
    // Brackets keep the word boundaries visible in a failure: {"search", "two words"} traces as
    // [search] [two words], which can't be mistaken for three words.
    for (const auto& w : c.words) line += "[" + w + "] ";
    SCOPED_TRACE(line);
    auto p = parse_line(c.words);
    // Both checks must stop the loop, because p.cli is empty after a refusal and the comparison
    // below dereferences it.
    ASSERT_EQ(p.status, 0) << p.err;
    ASSERT_TRUE(p.cli);
    EXPECT_TRUE(*p.cli == c.expected);
  }
}

}  // namespace

TEST(CommandTree, AgentAndPeerRecords) {
  // The row for this record passes three flags and the record has four bools, so the false one
  // belongs to the flag the row leaves out. The ports 1 and 2 differ so that swapping --port and
  // --peer-port would show.
  AgentRunArgs all{1, 2, false, true, true, true, std::filesystem::path("/var/log/a.log")};
  AgentInstallArgs join{};
  join.join = "12345678@gpu-box";
  join.grant_bench = true;
  using P = PeerCommand;
  // Ports 0 and 65535 are the ends of the 16-bit range and both are accepted; 65536 is among the
  // refusals further down. With no --port, `agent pair` reads 34334 and `agent status` 34333. The
  // two `peer add` rows give the same record, so an option may stand before or after the
  // positional.
  expect_cases({
      {{"agent", "run"}, cli(agent_run({AgentRunArgs{}}))},
      {{"agent", "run", "--port", "1", "--peer-port", "2", "--client", "--no-browser", "--no-discovery", "--log-file",
        "/var/log/a.log"},
       cli(agent_run({all}))},
      {{"agent", "run", "--port", "65535"}, cli(agent_run({AgentRunArgs{65535}}))},
      {{"agent", "run", "--port=0"}, cli(agent_run({AgentRunArgs{0}}))},
      {{"agent", "pair"}, cli(C{C::Agent{AgentCommand{AgentCommand::Pair{{34334}}}}})},
      {{"agent", "status"}, cli(C{C::Agent{AgentCommand{AgentCommand::Status{{34333}}}}})},
      {{"agent", "install"}, cli(C{C::Agent{AgentCommand{AgentCommand::Install{{}}}}})},
      {{"agent", "install", "--grant-bench", "--join", "12345678@gpu-box"},
       cli(C{C::Agent{AgentCommand{AgentCommand::Install{join}}}})},
      {{"agent", "token"}, cli(C{C::Agent{AgentCommand{AgentCommand::Token{{false}}}}})},
      {{"agent", "token", "--rotate"}, cli(C{C::Agent{AgentCommand{AgentCommand::Token{{true}}}}})},
      {{"agent", "uninstall"}, cli(C{C::Agent{AgentCommand{AgentCommand::Uninstall{}}}})},
      {{"peer", "add", "host:9", "--code", "12"}, cli(C{C::Peer{P{P::Add{{"host:9", "12"}}}}})},
      {{"peer", "add", "--code", "12", "host:9"}, cli(C{C::Peer{P{P::Add{{"host:9", "12"}}}}})},
      {{"peer", "remove", "ab12"}, cli(C{C::Peer{P{P::Remove{{"ab12"}}}}})},
      {{"peer", "grant-bench", "AB"}, cli(C{C::Peer{P{P::GrantBench{{"AB"}}}}})},
      {{"peer", "revoke-bench", "ab"}, cli(C{C::Peer{P{P::RevokeBench{{"ab"}}}}})},
      {{"peer", "list"}, cli(C{C::Peer{P{P::List{}}}})},
      {{"doctor"}, cli(C{C::Doctor{}})},
      {{"status"}, cli(C{C::Status{}})},
  });
}

// The option is taken before the first command, between two commands and after the last, and lands
// in the same field of Cli each time. `--config-dir=` yields an empty path, which is a value and
// not the same as nullopt; `bench fetch --out-dir=` is refused instead.
TEST(CommandTree, ConfigDirAtAnyDepth) {
  expect_cases({
      {{"--config-dir", "/s", "agent", "run"}, cli(agent_run({AgentRunArgs{}}), "/s")},
      {{"agent", "--config-dir", "/s", "run"}, cli(agent_run({AgentRunArgs{}}), "/s")},
      {{"agent", "run", "--config-dir=/s"}, cli(agent_run({AgentRunArgs{}}), "/s")},
      {{"--config-dir=", "doctor"}, cli(C{C::Doctor{}}, "")},
      // A path is bytes: it need not be UTF-8.
      {{"--config-dir", "/tmp/\xff", "doctor"}, cli(C{C::Doctor{}}, "/tmp/\xff")},
  });
}

TEST(CommandTree, RunAndRecipeRecords) {
  // Repeated options are kept as a list in the order typed. The repeated key stays too: a=1, b=2,
  // a=3 are three entries, not a map in which the last a wins.
  RunArgs three{"r"};
  three.options = {"a=1", "b=2", "a=3"};
  // The row types --option=max_model_len=8192, so only the first equals sign separates the option
  // from its value and the second stays inside the value.
  RunArgs joined{"r"};
  joined.options = {"max_model_len=8192"};
  // Reading the command line doesn't demand a key=value shape: a word without an equals sign
  // reaches the record unchanged.
  RunArgs bare{"r"};
  bare.options = {"noequals"};
  // World size and master address are accepted without a rank. The reverse is refused: `--rank 0`
  // with only --world-size is one of the usage errors below.
  RunArgs multi{"r"};
  multi.world_size = 2;
  multi.master_addr = "10.0.0.1";
  // Starts as a copy of multi, so the two rows differ only in what is set here. Its row types
  // --rank first, which shows that the partners a rank needs may follow it. The master port of 0
  // is typed and must arrive as 0.
  RunArgs ranked = multi;
  ranked.rank = 1;
  ranked.master_port = 0;
  ranked.port = 8000;
  ranked.image = "img:1";
  RunArgs portable{"r"};
  portable.portable = true;
  using R = RecipeCommand;
  ListArgs all{std::nullopt, true};
  // The top-level `list`, `show` and `search` build the same argument records as their `recipe`
  // forms, but under different commands, so the two spellings are not equal as a Cli. Without
  // --tail, logs reads 100; 4294967295 is the largest 32-bit value and passes, while one more is
  // refused.
  expect_cases({
      {{"run", "r"}, cli(C{C::Run{RunArgs{"r"}}})},
      {{"run", "r", "-o", "a=1", "--option", "b=2", "-o", "a=3"}, cli(C{C::Run{three}})},
      {{"run", "--option=max_model_len=8192", "r"}, cli(C{C::Run{joined}})},
      {{"run", "r", "-o", "noequals"}, cli(C{C::Run{bare}})},
      {{"run", "r", "--world-size", "2", "--master-addr", "10.0.0.1"}, cli(C{C::Run{multi}})},
      {{"run", "r", "--rank", "1", "--world-size", "2", "--master-addr", "10.0.0.1", "--master-port", "0", "--port",
        "8000", "--image", "img:1"},
       cli(C{C::Run{ranked}})},
      {{"run", "r", "--portable"}, cli(C{C::Run{portable}})},
      {{"list", "--all"}, cli(C{C::List{all}})},
      {{"recipe", "list", "--all"}, cli(C{C::Recipe{R{R::List{all}}}})},
      {{"list", "--registry", "mine"}, cli(C{C::List{ListArgs{"mine", false}}})},
      {{"show", "x", "--portable"}, cli(C{C::Show{ShowArgs{"x", false, true}}})},
      {{"recipe", "show", "@reg/x", "--docker"}, cli(C{C::Recipe{R{R::Show{ShowArgs{"@reg/x", true, false}}}}})},
      {{"search", "two words"}, cli(C{C::Search{SearchArgs{"two words"}}})},
      {{"recipe", "search", "q"}, cli(C{C::Recipe{R{R::Search{SearchArgs{"q"}}}}})},
      {{"logs", "x"}, cli(C{C::Logs{LogsArgs{"x", false, 100}}})},
      {{"logs", "x", "-f", "--tail", "0"}, cli(C{C::Logs{LogsArgs{"x", true, 0}}})},
      {{"logs", "x", "--tail", "4294967295"}, cli(C{C::Logs{LogsArgs{"x", false, 4294967295u}}})},
      {{"stop"}, cli(C{C::Stop{StopArgs{}}})},
      {{"stop", "x", "--all"}, cli(C{C::Stop{StopArgs{"x", true}}})},
      // A recipe may be named like a command: only positions decide.
      {{"show", "list"}, cli(C{C::Show{ShowArgs{"list"}}})},
  });
}

TEST(CommandTree, RegistryAndBenchRecords) {
  using G = RegistryCommand;
  using B = args::bench::BenchCommand;
  args::bench::AttachArgs attach{{"a"}, "j"};
  // Zeros that were typed must reach the record as zeros and not be taken for absent options. The
  // row for this record also puts options between the two positionals, which must still be read as
  // node a and job j.
  args::bench::AttachArgs attach0 = attach;
  attach0.from_seq = 0;
  attach0.reconnect.reconnect_for = 0;
  attach0.output.json = true;
  args::bench::JobArgs job{{"a"}, "j", {}};
  // A --param value is not split at commas: "k=v,w=x" stays one entry, and the later "k=2" is
  // added beside it. `--note=` gives a note that is present but empty, and the run limit is the
  // largest 32-bit value.
  args::bench::SubmitArgs submit{{"a"}, {"s", "g"}, {}};
  submit.spec.params = {"k=v,w=x", "k=2"};
  submit.spec.note = "";
  submit.spec.max_run_s = 4294967295u;
  args::bench::RunArgs run{{"a"}, {"s", "g"}, "out"};
  run.spec.params = {"p=1"};
  // Unlike --param, the words of `bench nodes` are split at each comma and joined into one list,
  // so "a,b" "c" gives a, b, c. Empty pieces are kept: ",a,,b," has four commas and gives five
  // entries, three of them empty. `registry add` without --subpath reads "recipes".
  expect_cases({
      {{"registry", "add", "n", "https://x/r.git"}, cli(C{C::Registry{G{G::Add{{"n", "https://x/r.git", "recipes"}}}}})},
      {{"registry", "add", "--subpath", "recipes/llm", "n", "u"}, cli(C{C::Registry{G{G::Add{{"n", "u", "recipes/llm"}}}}})},
      {{"registry", "update"}, cli(C{C::Registry{G{G::Update{{}}}}})},
      {{"registry", "update", "n"}, cli(C{C::Registry{G{G::Update{{"n"}}}}})},
      {{"registry", "remove", "corvane"}, cli(C{C::Registry{G{G::Remove{{"corvane"}}}}})},
      {{"registry", "list"}, cli(C{C::Registry{G{G::List{}}}})},
      {{"bench", "nodes", "a,b", "c"}, cli(C{C::Bench{B{B::Nodes{{{"a", "b", "c"}}}}}})},
      {{"bench", "nodes", ",a,,b,"}, cli(C{C::Bench{B{B::Nodes{{{"", "a", "", "b", ""}}}}}})},
      {{"bench", "attach", "a", "j"}, cli(C{C::Bench{B{B::Attach{attach}}}})},
      {{"bench", "attach", "--json", "a", "--from-seq", "0", "j", "--reconnect-for", "0"},
       cli(C{C::Bench{B{B::Attach{attach0}}}})},
      {{"bench", "status", "a"}, cli(C{C::Bench{B{B::Status{{{"a"}, std::nullopt}}}}})},
      {{"bench", "status", "a", "--job", "j"}, cli(C{C::Bench{B{B::Status{{{"a"}, "j"}}}}})},
      {{"bench", "cancel", "a", "j"}, cli(C{C::Bench{B{B::Cancel{job}}}})},
      {{"bench", "artifacts", "a", "j"}, cli(C{C::Bench{B{B::Artifacts{job}}}})},
      {{"bench", "submit", "a", "--sha", "s", "--gate", "g", "--param", "k=v,w=x", "--note=", "--param=k=2",
        "--max-run-s", "4294967295"},
       cli(C{C::Bench{B{B::Submit{submit}}}})},
      {{"bench", "run", "a", "--out-dir", "out", "--gate", "g", "--sha", "s", "--param", "p=1"},
       cli(C{C::Bench{B{B::Run{run}}}})},
      {{"bench", "fetch", "a", "j", "--out-dir", "d"}, cli(C{C::Bench{B{B::Fetch{{{"a"}, "j", "d"}}}}})},
  });
}

// Every refusal must have the same shape: status 2, nothing on stdout, and on stderr a text that
// opens with "error: " and holds a usage line. Scripts can then tell a mistyped command from
// output.
TEST(CommandTree, UsageErrorsExitTwoOnStderr) {
  // Many rows sit next to an accepted one in the tests above. 65536 and 4294967296 are one past
  // the largest values, 0x10 shows that ports are read as decimal, and --client=true that a flag
  // takes no value. A recipe name of "\xff" is refused for not being UTF-8, although the same byte
  // is fine in --config-dir.
  const std::vector<Words> refused = {
      {"frobnicate"},
      {"agent", "--version"},
      {"agent", "--config-dir", "/x"},  // options but no subcommand
      {"agent", "install", "--grant-bench"},
      {"agent", "install", "--grant-control"},
      {"agent", "run", "--port", "65536"},
      {"agent", "run", "--port", "-1"},
      {"agent", "run", "--port", "0x10"},
      {"agent", "run", "--port", ""},
      {"agent", "run", "--client=true"},
      {"agent", "run", "--client", "--client"},
      {"agent", "uninstall", "--port", "1"},
      {"agent", "run", "--log-file"},
      {"peer", "add", "host"},
      {"peer", "add", "--code", "1"},
      {"peer", "remove"},
      {"peer", "remove", "a", "b"},
      {"peer", "list", "--code", "1"},
      {"run"},
      {"run", "a", "b"},
      {"run", "a", "-o"},
      {"run", "a", "--port", "70000"},
      {"run", "a", "--master-port", "65536"},
      {"run", "a", "--rank", "0", "--world-size", "2"},
      {"run", "a", "--print=1"},
      {"run", "\xff"},
      {"run", "a", "-o", "k=\xc3"},
      {"recipe", "list", "show", "x"},
      {"show"},
      {"recipe", "search"},
      {"search", "two", "words"},
      {"list", "extra"},
      {"list", "--registry"},
      {"logs", "x", "--tail", "4294967296"},
      {"logs", "x", "--tail"},
      {"registry", "remove"},
      {"registry", "list", "x"},
      {"registry", "add", "n"},
      {"registry", "add", "n", "u", "v"},
      {"registry", "update", "a", "b"},
      {"registry", "add", "n", "u", "--subpath"},
      {"bench", "--json", "nodes", "a"},
      {"bench", "nodes"},
      {"bench", "status", "a", "j"},
      {"bench", "fetch", "a", "j"},
      {"bench", "fetch", "a", "j", "--out-dir="},
      {"bench", "fetch", "a", "j", "--out-dir", ""},
      {"bench", "run", "a", "--sha", "s", "--gate", "g"},
      {"bench", "submit", "a", "--gate", "g"},
      {"bench", "submit", "a", "--sha", "s", "--gate", "g", "--note", "a", "--note", "b"},
      {"bench", "submit", "a", "--sha", "s", "--gate", "g", "--max-run-s", "4294967296"},
      {"bench", "submit", "a", "--sha", "s", "--gate", "g", "--max-run-s", "1.5"},
      {"bench", "attach", "a", "j", "--json", "--json"},
      {"bench", "frob", "a"},
      {"help", "nope"},
  };
  for (const auto& words : refused) {
    std::string line;
    for (const auto& w : words) line += "[" + w + "] ";
    SCOPED_TRACE(line);
    auto p = parse_line(words);
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.out.empty());
    // rfind with position 0 can match only at the start of the text, so a result of 0 means
    // "begins with"; a plain find would also accept the words further in.
    EXPECT_EQ(p.err.rfind("error: ", 0), 0u) << p.err;
    EXPECT_NE(p.err.find("Usage: corvanectl"), std::string::npos) << p.err;
  }
  // The refusals say what is wrong in the user's terms.
  EXPECT_NE(parse_line({"run", "a", "--rank", "0"}).err.find("'--rank' requires --world-size and --master-addr"),
            std::string::npos);
  // The missing option is named with its value placeholder, so the user sees that --code must be
  // followed by something.
  EXPECT_NE(parse_line({"peer", "add", "h"}).err.find("--code <CODE>"), std::string::npos);
  EXPECT_NE(parse_line({"frobnicate"}).err.find("unrecognized subcommand 'frobnicate'"), std::string::npos);
  EXPECT_NE(parse_line({"run", "\xff"}).err.find("invalid UTF-8"), std::string::npos);
  // Words that were not expected are named in the order typed, under the usage of the
  // command that refused them.
  const std::vector<std::pair<Words, std::string>> extras = {
      {{"agent", "uninstall", "--port", "1"},
       "error: the following arguments were not expected: --port 1\n\nUsage: corvanectl agent uninstall [OPTIONS]\n"},
      {{"search", "a", "b", "c"},
       "error: the following arguments were not expected: b c\n\nUsage: corvanectl search [OPTIONS] <QUERY>\n"},
      {{"run", "--print", "--", "x", "y"},
       "error: the following argument was not expected: y\n\nUsage: corvanectl run [OPTIONS] <RECIPE>\n"},
      {{"bench", "--json", "nodes", "a"},
       "error: the following argument was not expected: --json\n\nUsage: corvanectl bench [OPTIONS] <COMMAND>\n"},
  };
  // Each expected text is a prefix that runs through the usage line. In `search a b c` the query
  // takes a, leaving b c and the plural wording. In `run --print -- x y` the word after the double
  // dash is the recipe, so only y is left and the wording is singular. For `bench --json nodes a`
  // the usage is that of bench, which refused the option, not of nodes.
  for (const auto& [words, start] : extras) EXPECT_EQ(parse_line(words).err.rfind(start, 0), 0u) << parse_line(words).err;
}

// A command that only groups others prints its help when it is given nothing more, still with
// status 2 because nothing was run. Adding an option changes this: `agent --config-dir /x` is an
// ordinary error in the table of refusals.
TEST(CommandTree, CommandsNeedingASubcommandShowTheirHelpOnStderr) {
  // The empty list stands for the program called without arguments, for which the usage path is
  // just the program name.
  for (const Words& words : std::vector<Words>{{}, {"recipe"}, {"registry"}, {"agent"}, {"peer"}, {"bench"}}) {
    auto p = parse_line(words);
    std::string path = "corvanectl";
    for (const auto& w : words) path += " " + w;
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.out.empty());
    EXPECT_NE(p.err.find("Usage: " + path + " [OPTIONS] <COMMAND>"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("Commands:"), std::string::npos);
    // This sets the case apart from a refusal: the text is help alone, without an error line in
    // front.
    EXPECT_EQ(p.err.find("error:"), std::string::npos);
  }
}

TEST(CommandTree, HelpAndVersionOnStdout) {
  auto version = parse_line({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "corvanectl 0.1.1\n");
  EXPECT_EQ(parse_line({"-V"}).out, "corvanectl 0.1.1\n");

  // A phrase found only in the long description, so its presence tells --help from -h in the
  // checks below.
  const std::string para = "security story";
  auto brief = parse_line({"agent", "pair", "-h"});
  auto full = parse_line({"agent", "pair", "--help"});
  EXPECT_EQ(brief.status, 0);
  EXPECT_EQ(full.status, 0);
  EXPECT_TRUE(brief.err.empty() && full.err.empty());
  // The short help prints the summary without its full stop and ends the line there. The long help
  // keeps the full stop and follows it with a blank line before the rest of the description.
  EXPECT_NE(brief.out.find("Print a code for joining this machine to a fleet\n"), std::string::npos);
  EXPECT_EQ(brief.out.find(para), std::string::npos);
  EXPECT_NE(full.out.find(para), std::string::npos);
  EXPECT_NE(full.out.find("Print a code for joining this machine to a fleet.\n\n"), std::string::npos);
  EXPECT_NE(brief.out.find("[default: 34334]"), std::string::npos);
  // Both spellings of the help command must match the long form, not the brief one, byte for byte.
  EXPECT_EQ(parse_line({"help", "agent", "pair"}).out, full.out);
  EXPECT_EQ(parse_line({"agent", "help", "pair"}).out, full.out);
  EXPECT_EQ(parse_line({"help"}).out, parse_line({"--help"}).out);

  // Help lines are aligned in one column after the longest option.
  auto run = parse_line({"agent", "run", "-h"}).out;
  // The longer option, --peer-port with its placeholder, is 23 characters and is followed by two
  // spaces; --port with its own is 13 and gets twelve. Both descriptions therefore start after 31
  // characters, counting the six in front.
  EXPECT_NE(run.find("      --port <PORT>            Port to listen on [default: 34333]\n"), std::string::npos) << run;
  EXPECT_NE(run.find("      --peer-port <PEER_PORT>  Port the peer channel"), std::string::npos);
  auto logs = parse_line({"logs", "-h"}).out;
  // The short name and its comma fill the four columns that a long-only option leaves blank, so
  // the long names line up.
  EXPECT_NE(logs.find("  -f, --follow"), std::string::npos);
  EXPECT_NE(logs.find("[default: 100]"), std::string::npos);
  EXPECT_NE(parse_line({"bench", "attach", "-h"}).out.find("[default: 86400]"), std::string::npos);
  EXPECT_NE(parse_line({"registry", "add", "-h"}).out.find("[default: recipes]"), std::string::npos);

  // The run help was made with colour off and must hold no escape character at all; the same words
  // with colour on must hold at least one escape sequence.
  EXPECT_EQ(run.find('\x1b'), std::string::npos);
  EXPECT_NE(parse_line({"agent", "run", "-h"}, true).out.find("\x1b["), std::string::npos);
}

// Missing partners are named in the order they were declared, whatever the order the
// parser happens to keep them in.
TEST(CommandTree, MissingPartnersInDeclaredOrder) {
  // Hides the Case declared at the top, since these rows expect an error text and no record.
  struct Case {
    const char* first;  // the partners of --a, in declaration order
    const char* second;
    Words words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"c", "b", {"go", "--a", "1"}, "'--a' requires --c and --b"},
      {"b", "c", {"go", "--a", "1"}, "'--a' requires --b and --c"},
      {"c", "b", {"go", "--a", "1", "--c", "1"}, "'--a' requires --b"},
  };
  for (const auto& c : cases) {
    // Each row gets its own small tree, so the requirement declared for one row can't affect the
    // next.
    Tree tree("t", "1", "T");
    Command go = tree.root().subcommand("go", "Go");
    // The options are always declared as b, c, a; only the order given to needs changes. The first
    // row expects "--c and --b", which neither the order of these declarations nor the alphabet
    // would produce.
    for (const char* id : {"b", "c", "a"}) go.arg(option(id, Kind::Text, "x"));
    go.needs("a", {c.first, c.second});
    auto r = parse(tree, c.words, Style{}, Style{});
    ASSERT_TRUE(std::holds_alternative<Exit>(r));
    // The newline after the message is part of the match, so nothing may follow it on that line.
    // In the third row --c is present, and the text must stop after --b.
    EXPECT_EQ(std::get<Exit>(r).text.rfind("error: " + c.error + "\n", 0), 0u) << std::get<Exit>(r).text;
  }
}

// Checks the errors of from_matches directly. parse_line in the test support turns such an error
// from the top-level read into status 2 and its message.
TEST(CommandTree, ReadingReportsWhatTheParseLacks) {
  // A parse of `agent run` read as records of other levels lacks what they need.
  auto tree = build_tree();
  auto r = parse(*tree, {"agent", "run"}, Style{}, Style{});
  ASSERT_TRUE(std::holds_alternative<Matches>(r));
  // A reference into r, so r has to stay alive while the matches are being read.
  const Matches& root = std::get<Matches>(r);
  // The matches of `agent` hold a subcommand but no port, and those of `run` hold a port but no
  // subcommand. Reading each at the wrong level therefore gives a different error. The parse has
  // succeeded, so both subcommands are there to dereference.
  auto agent = root.subcommand()->second;
  auto run = agent.subcommand()->second;
  auto lacks = AgentRunArgs::from_matches(agent);
  ASSERT_FALSE(lacks.ok());
  EXPECT_EQ(lacks.error().message, "the following required argument was not provided: port");
  EXPECT_EQ(RecipeCommand::from_matches(agent).error().message, "the subcommand 'run' wasn't recognized");
  EXPECT_EQ(AgentCommand::from_matches(run).error().message, "a subcommand is required but one was not provided");
  EXPECT_EQ(args::bench::JobArgs::from_matches(run).error().message,
            "the following required argument was not provided: node");
}

TEST(HelpColour, FollowsTheConventions) {
  // A pseudo-terminal stands for the user's terminal; a pipe for redirected output.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  // The calls must come in this order: the terminal side can be opened only after grantpt and
  // unlockpt have prepared it. O_NOCTTY keeps either open from making it the test's controlling
  // terminal.
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);

  // One environment and the answer expected for each descriptor. nullptr, shown as "-" in the
  // trace, means no value and is kept apart from the empty string.
  struct Env {
    const char* no_color;
    const char* force;
    const char* clicolor;
    const char* term;
    bool on_tty;
    bool on_pipe;
  };
  // The rows fix which variable wins. A NO_COLOR of "1" turns colour off even against
  // CLICOLOR_FORCE, but an empty one changes nothing. CLICOLOR_FORCE of "1" gives colour even on a
  // pipe and a dumb terminal, while "0" forces nothing. CLICOLOR of "1" makes up for a missing
  // TERM on a terminal, and "0" turns colour off there.
  const Env cases[] = {
      {nullptr, nullptr, nullptr, "xterm", true, false},
      {nullptr, nullptr, nullptr, "dumb", false, false},
      {nullptr, nullptr, nullptr, nullptr, false, false},
      {nullptr, nullptr, "1", nullptr, true, false},
      {"1", nullptr, nullptr, "xterm", false, false},
      {"", nullptr, nullptr, "xterm", true, false},
      {nullptr, "1", nullptr, "dumb", true, true},
      {nullptr, "0", nullptr, "xterm", true, false},
      {"1", "1", nullptr, "xterm", false, false},
      {nullptr, nullptr, "0", "xterm", false, false},
  };
  for (const auto& c : cases) {
    // Named objects, so that the settings last until the end of the row, past both checks below.
    testsupport::EnvVar a("NO_COLOR", c.no_color), b("CLICOLOR_FORCE", c.force), d("CLICOLOR", c.clicolor),
        e("TERM", c.term);
    SCOPED_TRACE(::testing::Message() << (c.no_color ? c.no_color : "-") << "/" << (c.force ? c.force : "-") << "/"
                                      << (c.clicolor ? c.clicolor : "-") << "/" << (c.term ? c.term : "-"));
    // The environment is captured here, after the variables above are set; a snapshot taken before
    // the loop would give every row the same answer.
    EXPECT_EQ(colour_enabled(tty, io::env::Environment::capture()), c.on_tty);
    EXPECT_EQ(colour_enabled(pipefd[1], io::env::Environment::capture()), c.on_pipe);
  }
  close(tty);
  close(master);
  close(pipefd[0]);
  close(pipefd[1]);
}
