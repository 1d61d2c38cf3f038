// Every command line the banner and the pairing texts tell a person to run, with its
// placeholders filled as the person would fill them, is one the command table accepts: a
// hint that is a usage error when run as printed sends the person nowhere.

#include <system_error>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "agent/daemon/banner.hpp"
#include "agent/fleet/reach.hpp"
#include "agent/pairing/ceremony.hpp"
#include "agent/pairing/code.hpp"
#include "agent/pairing/wait.hpp"
#include "args_support.hpp"
#include "cli/commands/agentpair.hpp"
#include "cli/commands/peer.hpp"
#include "cli/commands/service/join.hpp"
#include "cli/commands/service/join_failure.hpp"

namespace {

// The command lines in `text`: each `corvanectl …` between backticks, and each line that is
// nothing but one. Placeholders are filled as a person would.
std::vector<std::string> commands_in(const std::string& text) {
  // The capture ends at the closing backtick but may run across a line break, since the class
  // excludes only the backtick.
  static const std::regex quoted("`(corvanectl [^`]*)`");
  // Either the start of the text or a newline may come before the command. The newline after it is
  // not consumed, so a command on the very next line can still match through its own leading
  // newline.
  static const std::regex alone(R"((?:^|\n)[ \t]*(corvanectl [^\n`]*))");
  std::vector<std::string> found;
  // Group 1 is the command without its backticks or indentation. All quoted commands come before
  // the bare ones, so the result is not in the order of the text.
  for (const std::regex* re : {&quoted, &alone})
    for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it) found.push_back((*it)[1]);
  // Lines are edited in place. A placeholder not handled here stays as printed and goes to the
  // parser in its angle brackets.
  for (auto& line : found) {
    line = std::regex_replace(line, std::regex("<host>"), "10.0.0.9");
    line = std::regex_replace(line, std::regex("<code>|<digits>"), "34103415");
    line = std::regex_replace(line, std::regex("<fingerprint>"), "d400");
  }
  return found;
}

// Drops the program name and splits the rest at spaces, with no handling of quotes. For
// "corvanectl peer  list" the first space is at 10, which gives "peer"; the doubled space gives an
// empty word, which is skipped; then comes "list".
std::vector<std::string> words_after_program(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = line.find(' ');
  while (at != std::string::npos) {
    std::size_t next = line.find(' ', at + 1);
    // The last word has no space after it, so it takes everything to the end of the line.
    std::string word = line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (!word.empty()) words.push_back(word);
    at = next;
  }
  return words;
}

TEST(PrintedHints, EachParsesAsPrintedThroughTheCommandTable) {
  const auto me = fleet::NodeId::parse(std::string(64, 'a')).value();
  // The counter captured in the lambda hands out 0, 1, 2 and so on, so the code does not depend on
  // a random source.
  const auto code = pairing::PairingCode::from_bytes([n = 0]() mutable { return static_cast<std::uint8_t>(n++); });
  const commands::service::JoinTarget target{"34103415", {"10.0.0.9", "box.lan"}};
  args::AgentInstallArgs granting;
  // Both grants are set so that whatever the install hint prints for them goes through the parser
  // too.
  granting.grant_control = true;
  granting.grant_bench = true;
  const auto refused = std::make_error_code(std::errc::address_in_use);
  struct Case {
    const char* where;
    std::string text;
  };
  // Each text comes from the function or constant that holds it, not from a copy, so a reworded
  // hint is checked here without editing the test.
  const std::vector<Case> cases = {
      {"the banner without discovery", agent::daemon::kNoDiscovery},
      {"agent pair's code", commands::agentpair::code_text(code, {"10.0.0.9", "[fe80::1]:35000"}, {})},
      {"agent pair beside something else", commands::agentpair::bind_refusal(34334, false, refused).alternate()},
      {"agent pair spent", pairing::code_spent(3)},
      {"peer list with nothing paired", commands::peer::kEmptyGuide},
      {"peer add with a malformed code", commands::peer::check_code("1").error().alternate()},
      {"peer add with nothing answering", commands::peer::unreachable("10.0.0.9:34334: refused", 34334).alternate()},
      {"a machine that still trusts this one", peer::pair::still_trusted(me)},
      {"an agent that may not run", std::string(peer::reach::kAgentMayNotRun)},
      {"joined, bench grant written", commands::service::joined_report("box", me.short_form(), "w", true)},
      {"joined, bench grant not written", commands::service::joined_report("box", me.short_form(), "w", false)},
      {"a join nothing answered",
       commands::service::explain_join_failure(peer::reach::never_reached_error().context("10.0.0.9: refused"))
           .alternate()},
      {"install --join beside a running agent",
       commands::service::agent_already_running(34333, target, granting).alternate()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.where) + ":\n" + c.text);
    const auto lines = commands_in(c.text);
    // Without this check, a text in which no command was recognised would pass, because the loop
    // below would run zero times.
    EXPECT_FALSE(lines.empty()) << "no command found in the text";
    for (const auto& line : lines) {
      auto parsed = testsupport::parse_line(words_after_program(line));
      EXPECT_EQ(parsed.status, 0) << line << "\n" << parsed.err;
    }
  }
}

}  // namespace
