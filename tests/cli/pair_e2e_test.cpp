// `agent pair` and `peer add` as a person runs them: two real processes on loopback, each
// with its own configuration directory, the person's answers typed into standard input.

#include <regex>

#include <gtest/gtest.h>

#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "cli/commands/service/join.hpp"
#include "core/discovery.hpp"
#include "core/io/context.hpp"
#include "core/logs.hpp"
#include "support/agent_process.hpp"
#include "support/fake_host.hpp"
#include "support/loopback.hpp"
#include "support/pair_ceremony.hpp"
#include "support/paths.hpp"
#include "support/prompted.hpp"

namespace {

using testsupport::PromptedProcess;
using testsupport::TempDir;

// Plays both sides of a pairing and checks exit codes, printed text and the pins left on disk. A
// test starts the waiting side with pair_cmd, reads the code from its output with code_of, and
// hands it with a loopback address to add_cmd; the install-join tests call the joining code in
// this process instead. In a full exchange both sides print their words and stop at this prompt,
// and only then does the test type the answers and wait for the exits. Each PairMachine has its
// own directory, whose identity and pins are read back once the exchange is over.
constexpr const char* kPrompt = "  Do they match? [y/N] ";

// One side of a pairing. The tests declare it ahead of the processes that run in its directory, so
// those are destroyed first and the directory outlives them.
struct PairMachine {
  TempDir dir;
  std::map<std::string, std::string> env() const { return testsupport::agent_env(dir.path(), "/usr/bin:/bin"); }
  std::filesystem::path config() const { return dir / "config"; }
  // Reads the identity from the same directory the process used, and would make one if none were
  // there. The tests call it after the process has exited, so that the identity compared is the
  // one the process presented.
  fleet::NodeId id() const { return identity::Identity::load_or_create(config()).value().node_id(); }
  // Loads from disk at every call, so a test sees what the process wrote and not an earlier copy.
  // A store that fails to load fails the test through value().
  identity::Pins pins() const { return identity::PinStore::in(config()).load().value(); }
};

// The name both processes give themselves, as a terminal is shown it.
std::string local_name() { return logs::sanitize(discovery::local_display_name(io::env::Environment{}).str()); }

// The code `agent pair` printed, once it waits.
std::string code_of(PromptedProcess& pair) {
  // An empty code is recorded here as a failure but does not stop the test, since gtest's ASSERT
  // macros cannot be used in a function that returns a value. Callers that need the code to be
  // whole assert its length of 8 themselves.
  std::string code = testsupport::pairing_code_of(pair);
  EXPECT_FALSE(code.empty()) << pair.out() << pair.err();
  return code;
}

// Gives the words without their label, as in "12ab-34cd", or an empty string if the line has not
// been printed. Two empty strings compare equal, so one side has to be known to have printed its
// words before a comparison means anything.
std::string words_of(const std::string& out) {
  std::smatch m;
  static const std::regex words_re("  Verification words:  ([0-9a-f]{4}-[0-9a-f]{4})\n");
  if (!std::regex_search(out, m, words_re)) return "";
  return m[1];
}

// What a side prints after its own yes. Both processes run on one machine and so give the same
// name; the short fingerprint is the only part that tells the two apart, and the caller has to
// pass the id of the opposite side.
std::string paired_lines(const fleet::NodeId& other) {
  const std::string name = local_name();
  return "Paired with " + name + " (" + other.short_form() + ").\n  " + name +
         " has to have accepted too. If it said \"Nothing was trusted\",\n"
         "  pair again \u2014 otherwise it will look unreachable from here.\n";
}

// Each argument is a separate string, so no shell quoting is involved. The port is passed
// explicitly, which lets each test wait on a free port of its own.
std::unique_ptr<PromptedProcess> pair_cmd(const PairMachine& m, std::uint16_t port) {
  return std::make_unique<PromptedProcess>(std::vector<std::string>{"agent", "pair", "--port", std::to_string(port)},
                                           m.env(), m.dir.path(), "pair");
}
// The name defaults to "add"; a test that runs the command twice for one machine gives each run
// its own, as the wrong-code test does with "wrong" and "right".
std::unique_ptr<PromptedProcess> add_cmd(const PairMachine& m, const std::string& target, const std::string& code,
                                         const std::string& name = "add") {
  // The target and the code each travel as one argument, so a code with a space in it or a list of
  // addresses reaches the command exactly as written.
  return std::make_unique<PromptedProcess>(std::vector<std::string>{"peer", "add", target, "--code", code}, m.env(),
                                           m.dir.path(), name);
}

TEST(PairE2E, BothSidesSayYesAndPinEachOther) {
  PairMachine a, b;
  const std::uint16_t port = testsupport::free_port();
  auto pair = pair_cmd(a, port);
  const std::string code = code_of(*pair);
  ASSERT_EQ(code.size(), 8u) << pair->out();

  // The banner, with this machine's addresses carrying the port that is not the default.
  static const std::regex banner(
      "\n  Pairing code:  ([0-9]{4}) ([0-9]{4})\n\n  On the other machine, run:\n      corvanectl peer add "
      "([^ ]+) --code ([0-9]{8})\n\n  This code is good for 120 seconds and for 3 attempts.\n  Waiting\u2026\n");
  std::smatch m;
  // Kept in a named string because the match results point into it, and the standard library
  // refuses a temporary there. It also serves below as the beginning of the finished output.
  const std::string shown = pair->out();
  // The whole output has to match, not a part of it: nothing else may be printed before the
  // command starts to wait.
  ASSERT_TRUE(std::regex_match(shown, m, banner)) << shown;
  EXPECT_EQ(m[1].str() + m[2].str(), code);
  EXPECT_NE(m[3].str().find(":" + std::to_string(port)), std::string::npos) << m[3];

  auto add = add_cmd(b, "127.0.0.1:" + std::to_string(port), code);
  // Both prompts are awaited before either answer is sent. By then both sides have printed their
  // words, so these can be compared while nothing has been decided yet.
  ASSERT_TRUE(pair->wait_for_out(kPrompt)) << pair->out() << pair->err();
  ASSERT_TRUE(add->wait_for_out(kPrompt)) << add->out() << add->err();
  const std::string words = words_of(pair->out());
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words_of(add->out()), words);

  pair->send("y\n");
  // A full "yes" with blanks around it counts as much as the bare "y" sent to the other side.
  add->send("  yes \n");
  ASSERT_EQ(pair->wait_exit(), std::optional<int>(0)) << pair->err();
  ASSERT_EQ(add->wait_exit(), std::optional<int>(0)) << add->err();

  // The typed answer is not part of the captured output, so the text after the prompt follows it
  // directly, with no line break between them. Starting from the earlier banner also shows that
  // nothing came between it and the words.
  EXPECT_EQ(pair->out(), shown +
                             "\n  Verification words:  " + words +
                             "\n\n  The other machine is showing the same words. If it is not,\n"
                             "  answer no \u2014 something is relaying this connection.\n\n" +
                             kPrompt + paired_lines(b.id()));
  EXPECT_EQ(add->out(), "\n  Verification words:  " + words + "\n\n  `corvanectl agent pair` on " + local_name() +
                            " is showing the same words.\n"
                            "  If it is showing something else, something is relaying this\n"
                            "  connection \u2014 press Ctrl-C now and nothing will be trusted.\n\n" +
                            kPrompt + paired_lines(a.id()));
  EXPECT_EQ(pair->err(), "");
  EXPECT_EQ(add->err(), "");

  auto a_pins = a.pins();
  ASSERT_EQ(a_pins.size(), 1u);
  const auto& a_pin = a_pins.begin()->second;
  EXPECT_EQ(a_pins.begin()->first, b.id());
  EXPECT_FALSE(a_pin.controller);
  EXPECT_FALSE(a_pin.bench);
  // The waiting side did not dial anyone, so it has no address to remember. The side that dialled
  // keeps the host, and here without the port it was given.
  EXPECT_FALSE(a_pin.last_address);
  auto b_pins = b.pins();
  ASSERT_EQ(b_pins.size(), 1u);
  EXPECT_EQ(b_pins.begin()->first, a.id());
  EXPECT_EQ(b_pins.begin()->second.last_address, std::optional<std::string>("127.0.0.1"));
  EXPECT_FALSE(b_pins.begin()->second.controller);
}

// The code as `agent pair` shows it, four digits, a space and four (or a dash between), pairs:
// the ceremony is given the digits, not the text typed.
TEST(PairE2E, PeerAddPairsWithTheCodeTypedAsShown) {
  // For a code of 12345678 the two rounds type "1234 5678" and "1234-5678". Each round makes new
  // machines and takes a new port, so no pin or spent code carries over from the first.
  for (const char* between : {" ", "-"}) {
    SCOPED_TRACE(std::string("typed with \"") + between + "\"");
    PairMachine a, b;
    const std::uint16_t port = testsupport::free_port();
    auto pair = pair_cmd(a, port);
    const std::string code = code_of(*pair);
    ASSERT_EQ(code.size(), 8u) << pair->out();
    auto add = add_cmd(b, "127.0.0.1:" + std::to_string(port), code.substr(0, 4) + between + code.substr(4));
    ASSERT_TRUE(add->wait_for_out(kPrompt)) << add->out() << add->err();
    ASSERT_TRUE(pair->wait_for_out(kPrompt)) << pair->out() << pair->err();
    EXPECT_EQ(words_of(add->out()), words_of(pair->out()));
    pair->send("y\n");
    add->send("y\n");
    ASSERT_EQ(pair->wait_exit(), std::optional<int>(0)) << pair->err();
    ASSERT_EQ(add->wait_exit(), std::optional<int>(0)) << add->err();
    EXPECT_TRUE(add->out().ends_with(paired_lines(a.id()))) << add->out();
    EXPECT_EQ(b.pins().count(a.id()), 1u);
    EXPECT_EQ(a.pins().count(b.id()), 1u);
  }
}

TEST(PairE2E, AWrongCodeCostsOneAttemptAndTheRightOneStillWorks) {
  PairMachine a, b;
  const std::uint16_t port = testsupport::free_port();
  auto pair = pair_cmd(a, port);
  const std::string code = code_of(*pair);
  ASSERT_EQ(code.size(), 8u);
  // The code differs from run to run, so the wrong one is picked against it: eight zeros, or eight
  // ones in the case where the real code is eight zeros. It keeps the right shape, so the refusal
  // comes from the key confirmation and not from the check of the digits.
  const std::string wrong = code == "00000000" ? "11111111" : "00000000";
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const std::string mistyped = "key confirmation failed: wrong code, or something is relaying this connection";

  auto first = add_cmd(b, target, wrong, "wrong");
  ASSERT_EQ(first->wait_exit(), std::optional<int>(1));
  // No words are shown to a person whose code did not match, so there is nothing to answer.
  EXPECT_EQ(first->out(), "");
  EXPECT_EQ(first->err(), "error: could not pair with " + target + " \u2014 " + target + ": " + mistyped + "\n");
  // The waiting process reports the failure in its own time, possibly after the other has exited.
  // Its error output is compared only once the end of the line has arrived.
  ASSERT_TRUE(pair->wait_for_err("attempts used)\n"));
  EXPECT_EQ(pair->err(), "  a connection did not pair (" + mistyped + "); still waiting (1 of 3 attempts used)\n");

  auto second = add_cmd(b, target, code, "right");
  ASSERT_TRUE(pair->wait_for_out(kPrompt)) << pair->err();
  ASSERT_TRUE(second->wait_for_out(kPrompt)) << second->err();
  // Each side pins only on its own yes.
  pair->send("n\n");
  second->send("Y\n");
  // Refusing is a normal end, not an error: the side that said no exits with 0 too.
  ASSERT_EQ(pair->wait_exit(), std::optional<int>(0)) << pair->err();
  ASSERT_EQ(second->wait_exit(), std::optional<int>(0)) << second->err();
  EXPECT_TRUE(pair->out().ends_with(std::string(kPrompt) + "Nothing was trusted.\n")) << pair->out();
  EXPECT_TRUE(a.pins().empty());
  // This side pinned the other although the other refused. That is why the success text tells the
  // person that the other machine has to have accepted too.
  EXPECT_EQ(b.pins().size(), 1u);
}

TEST(PairE2E, ThreeFailedConnectionsSpendTheCode) {
  PairMachine a;
  const std::uint16_t port = testsupport::free_port();
  auto pair = pair_cmd(a, port);
  ASSERT_EQ(code_of(*pair).size(), 8u);
  // A port scanner: connects and closes without a word.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(io::context::loopback_connect(port, std::chrono::seconds(5)).ok());
    // The first two failures are each awaited, so that the connections are counted one at a time
    // and in order. The third prints no "still waiting" line, as it ends the process, so waiting
    // for one would fail.
    if (i < 3) {
      ASSERT_TRUE(pair->wait_for_err("(" + std::to_string(i) + " of 3 attempts used)\n")) << pair->err();
    }
  }
  ASSERT_EQ(pair->wait_exit(), std::optional<int>(1)) << pair->err();
  // Only the beginning is compared, up to the first line of the cause, which leaves room for
  // further detail after it.
  EXPECT_TRUE(pair->err().starts_with("  a connection did not pair (TLS handshake); still waiting (1 of 3 attempts used)\n"
                                      "  a connection did not pair (TLS handshake); still waiting (2 of 3 attempts used)\n"
                                      "error: 3 connections failed to pair; the code is spent. Run `corvanectl agent "
                                      "pair` again for a fresh one.\n"
                                      "  caused by: TLS handshake\n"))
      << pair->err();
}

TEST(PairE2E, ASecondPairOnTheSamePortExplainsTheBusyPort) {
  PairMachine a, b;
  const std::uint16_t port = testsupport::free_port();
  auto first = pair_cmd(a, port);
  // The code appears once the first process is waiting, so from here on the port is known to be
  // held when the second one tries to bind it.
  ASSERT_EQ(code_of(*first).size(), 8u);
  // The message depends on whether something answers on port 34333 of the machine running the
  // tests, which the test does not control. It probes before and after the command, and compares
  // the text only if both probes agree.
  const bool agent_before = io::context::loopback_port_answers(34333, std::chrono::milliseconds(300));
  auto second = pair_cmd(b, port);
  ASSERT_EQ(second->wait_exit(), std::optional<int>(1));
  const bool agent_after = io::context::loopback_port_answers(34333, std::chrono::milliseconds(300));
  if (agent_before != agent_after) GTEST_SKIP() << "something came or went on port 34333 meanwhile";
  const std::string p = std::to_string(port);
  const std::string expected =
      agent_before
          ? "error: could not bind the peer port " + p +
                ": this machine's agent is already running and holds it.\n\nThat agent adds machines through its "
                "own join window, not through this command. On the machine you want to add this one FROM, open the "
                "control page and use \"Show me how\" \u2014 it hands you one line to run here.\n\nThis command is for "
                "a machine whose agent is not running yet.\n"
          : "error: could not bind the peer port " + p +
                ". Either this machine's agent holds it \u2014 it binds the same port, and one installed with "
                "`--no-browser` or a custom `--port` will not have answered the probe above \u2014 or another "
                "`corvanectl agent pair` is already waiting.\n\nIf you installed an agent on THIS machine, it is "
                "almost certainly the agent: add machines through its join window instead \u2014 open the control "
                "page on the machine you are adding this one FROM and use \"Show me how\". If you did not, look for "
                "the other `corvanectl agent pair`.\n";
  // The system's reason is expected last under either wording, so the advice does not hide what
  // actually failed.
  EXPECT_EQ(second->err(), expected + "  caused by: Address already in use (os error 98)\n");
  EXPECT_EQ(second->out(), "");
}

TEST(PairE2E, PeerAddGoesOnPastAnAddressWhereNothingAnswers) {
  PairMachine a, b;
  const std::uint16_t port = testsupport::free_port();
  const std::uint16_t dead = testsupport::free_port();
  auto pair = pair_cmd(a, port);
  const std::string code = code_of(*pair);
  // One argument holds the list: a dead address with a leading blank, an entry of nothing but a
  // blank, and the live address. The blanks are dropped, the empty entry is passed over, and the
  // refused connection leads on to the next address.
  auto add = add_cmd(b, " 127.0.0.1:" + std::to_string(dead) + ", ,127.0.0.1:" + std::to_string(port),
                     code);
  ASSERT_TRUE(add->wait_for_out(kPrompt)) << add->err();
  ASSERT_TRUE(pair->wait_for_out(kPrompt)) << pair->err();
  add->close_input();  // end of input is a no
  // A bare Enter takes the default shown as the capital N in the prompt, so this is a no as well.
  pair->send("\n");
  ASSERT_EQ(add->wait_exit(), std::optional<int>(0));
  ASSERT_EQ(pair->wait_exit(), std::optional<int>(0));
  EXPECT_TRUE(add->out().ends_with("Nothing was trusted.\n"));
  // The address that refused is not reported once a later one has answered.
  EXPECT_EQ(add->err(), "");
  EXPECT_TRUE(a.pins().empty());
  EXPECT_TRUE(b.pins().empty());
}

TEST(PairE2E, PeerAddWhereNothingAnswersSaysSo) {
  PairMachine b;
  const std::string port = std::to_string(testsupport::free_port());
  const std::string target = "127.0.0.1:" + port;
  // The code has the right shape, so the command gets past its check of the digits and really
  // tries to connect.
  auto add = add_cmd(b, target, "12345678");
  ASSERT_EQ(add->wait_exit(), std::optional<int>(1));
  // The address and the never-reached mark are each named once, and what to check follows.
  EXPECT_EQ(add->err(), "error: could not reach that machine \u2014 nothing answered on its peer port.\n"
                        "  connecting to " + target + ": Connection refused (os error 111): no address answered\n"
                        "The code was never presented, so it is still good.\n"
                        "On THAT machine, check that `corvanectl agent pair` is still waiting, or that its agent is "
                        "running (`corvanectl agent status`), and that port " + port + " is open to this one.\n"
                        "Check, too, that the address is right.\n");
}

// `agent install --join` after the install itself: the joining side pins the machine that
// showed the code with the grants from its command line, without asking.
TEST(PairE2E, InstallJoinPinsWithTheGrantsGiven) {
  PairMachine a, b;
  const std::uint16_t port = testsupport::free_port();
  auto pair = pair_cmd(a, port);
  const std::string code = code_of(*pair);
  testsupport::FakeHost host;
  // The joining code runs in this process on a fake host whose output is captured. It works on
  // real files here, and the environment variable points it at the second machine's directory,
  // where pins() can read the result.
  host.real_files();
  host.environment.set("CORVANECTL_CONFIG_DIR", b.config().string());
  commands::Context c{host, config::config_dir(host.env())};
  args::AgentInstallArgs options;
  options.grant_control = true;
  options.grant_bench = true;
  const std::string where = "127.0.0.1:" + std::to_string(port);
  auto target = commands::service::parse_join(code + "@" + where).value();
  // Returns without needing an answer, although the waiting side is still at its prompt. If it
  // waited for that answer the test would hang, because the yes is only sent further down.
  auto joined = commands::service::join_after_install(c, target, options);
  ASSERT_TRUE(joined.ok()) << joined.error().alternate();
  ASSERT_TRUE(pair->wait_for_out(kPrompt));
  const std::string words = words_of(pair->out());
  pair->send("y\n");
  ASSERT_EQ(pair->wait_exit(), std::optional<int>(0)) << pair->err();

  const std::string short_id = a.id().short_form();
  // The words come after the joining is done, so the text offers `peer remove` as the way back and
  // not Ctrl-C. Of the two grants, only bench is announced with a line of its own.
  EXPECT_EQ(host.out_text, "\njoining the fleet at " + where +
                               "\u2026\n  bench granted: this fleet may run certification gates here\njoined " +
                               local_name() + " (" + short_id + ")\n  verification words: " + words +
                               "\n  the browser that invited this machine is showing the same words.\n"
                               "  If it is showing something else, run `corvanectl peer remove " +
                               short_id + "`.\n");
  auto pins = b.pins();
  ASSERT_EQ(pins.size(), 1u);
  const auto& pin = pins.begin()->second;
  EXPECT_EQ(pins.begin()->first, a.id());
  EXPECT_TRUE(pin.controller);
  EXPECT_TRUE(pin.bench);
  // Here the address is kept with its port, exactly as it was given after the @, unlike the pin
  // that `peer add` leaves.
  EXPECT_EQ(pin.last_address, std::optional<std::string>(where));
  EXPECT_EQ(a.pins().size(), 1u);
}

TEST(PairE2E, InstallJoinWhereNothingAnswersKeepsTheCodeGood) {
  PairMachine b;
  testsupport::FakeHost host;
  host.real_files();
  host.environment.set("CORVANECTL_CONFIG_DIR", b.config().string());
  commands::Context c{host, config::config_dir(host.env())};
  const std::string where = "127.0.0.1:" + std::to_string(testsupport::free_port());
  auto joined = commands::service::join_after_install(
      c, commands::service::parse_join("12345678@" + where).value(), args::AgentInstallArgs{});
  ASSERT_FALSE(joined.ok());
  // The first lines are those of `peer add`, but the advice differs: keep the code, and look at
  // `doctor` on the other machine. The text is the error value itself, so it has no "error: " in
  // front and no line break at the end.
  EXPECT_EQ(joined.error().alternate(),
            "could not reach that machine \u2014 nothing answered on its peer port.\n  connecting to " + where +
                ": Connection refused (os error 111): no address answered\nThe code was never presented, so it is "
                "still good: do not mint a new one.\nOn THAT machine, check the `peers:` line of:\n    corvanectl "
                "doctor\nA peer channel that is not listening is the usual cause. It retries, so something else may "
                "still be holding the port.");
  EXPECT_TRUE(b.pins().empty());
}

}  // namespace
