// The `peer` commands on hand-written `peers.json` files.

#include "cli/commands/peer.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/fake_host.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeHost;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Calls the `peer` commands as functions on a fake host, with pin files written by hand, and
// checks their text, their errors and what is left in the file. A test builds records with id and
// pin, stores them with pins, runs a command on ctx, then reads out and file or loads the store
// again. The fake clock stands at this second, so ages are set by subtracting from it. Output
// gathers in one buffer across calls, so a test that compares exact text from several commands
// clears it in between.
constexpr std::uint64_t kNow = 10'000'000;

// Fills a short prefix with zeros to the 64 digits of a full id: "ab12" becomes ab12 and sixty
// zeros, shown as ab12-0000-0000-0000. The prefix must not be longer than 64, or the unsigned
// subtraction wraps round.
std::string id(std::string_view prefix) { return std::string(prefix) + std::string(64 - prefix.size(), '0'); }

// Writes one record as JSON text. The name goes in unescaped, so it must not hold a quote or a
// backslash; the doubled braces are how fmt prints a single one.
std::string pin(std::string_view prefix, std::string_view name, std::uint64_t paired_at, bool control = false,
                bool bench = false) {
  return fmt::format(R"({{"id":"{}","public_key":"{}","name":"{}","paired_at":{},"controller":{},"bench":{}}})",
                     id(prefix), std::string(64, 'e'), name, paired_at, control, bench);
}

// The order of the fields matters, as they are initialised from top to bottom: the path is built
// from the temporary directory, and the output reference is bound to the host above it. Only the
// path is formed here; a test that writes no pins starts without the directory.
struct PeerCommands : ::testing::Test {
  TempDir tmp;
  stdfs::path config = tmp / "config";
  FakeHost host;
  // A reference to the host's own buffer, so clearing it really empties what the commands have
  // printed so far.
  std::string& out = host.out_text;

  PeerCommands() {
    host.real_files();
    host.environment.set("CORVANECTL_CONFIG_DIR", config.string());
    host.clock = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  }
  // Made anew for each call, with the directory worked out from the host's environment, which the
  // constructor points at the temporary one.
  commands::Context ctx() { return commands::Context{host, config::config_dir(host.env())}; }
  void pins(const std::vector<std::string>& records) {
    std::string text = "[";
    // The text starts as "[", one character long, so the first record gets no comma and each later
    // one does. An empty list gives "[]", which is a valid file without pins.
    for (const auto& r : records) text += (text.size() > 1 ? "," : "") + r;
    write_file(config / "peers.json", text + "]");
  }
  std::string file() { return read_file(config / "peers.json"); }
  args::PeerNodeArgs node(std::string typed) { return {std::move(typed)}; }
};

TEST_F(PeerCommands, ListWithoutPinsPrintsTheGuide) {
  ASSERT_TRUE(commands::peer::list(ctx()).ok());
  EXPECT_EQ(out,
            "No paired machines.\n"
            "\n"
            "To add one, either:\n"
            "  · open this machine's control page and use \"Show me how\" —\n"
            "    it hands you one line to run on the machine you are adding; or\n"
            "  · if that machine's agent is NOT running, run `corvanectl agent pair`\n"
            "    there and type its code into `corvanectl peer add <host> --code <digits>`.\n");
}

TEST_F(PeerCommands, ListShowsOneRowPerPinInIdOrder) {
  // The records are written out of order (cd, ab34, ab12) and have to be listed by id. Their ages
  // of 3599, 2592000 and 59 seconds fall on either side of a change of unit: 59 min, 1 mo and just
  // now.
  pins({pin("cd", "zeta", kNow - 3599), pin("ab34", "a-very-long-machine-name-indeed", kNow - 2592000, false, true),
        pin("ab12", "gpu-box", kNow - 59, true)});
  ASSERT_TRUE(commands::peer::list(ctx()).ok());
  // A name is padded to 20 characters and followed by two blanks. The longer one is neither cut
  // nor wrapped; it pushes the rest of its own row to the right and leaves the other rows aligned.
  EXPECT_EQ(out,
            "NAME                  FINGERPRINT           PAIRED        CONTROL   BENCH\n"
            "gpu-box               ab12-0000-0000-0000   just now      yes       —\n"
            "a-very-long-machine-name-indeed  ab34-0000-0000-0000   1 mo ago      —         yes\n"
            "zeta                  cd00-0000-0000-0000   59 min ago    —         —\n");
}

TEST(PeerAge, Boundaries) {
  struct Case {
    std::uint64_t s;
    const char* text;
  };
  // Each change of unit is tried on both sides, and the division rounds down: 86399 seconds are 23
  // h, one more is 1 d. A month counts as 30 days and is the largest unit, so 77760000 seconds, or
  // 900 days, are 30 mo.
  for (const Case& c : std::vector<Case>{{0, "just now"},
                                         {59, "just now"},
                                         {60, "1 min ago"},
                                         {3599, "59 min ago"},
                                         {3600, "1 h ago"},
                                         {86399, "23 h ago"},
                                         {86400, "1 d ago"},
                                         {2591999, "29 d ago"},
                                         {2592000, "1 mo ago"},
                                         {77760000, "30 mo ago"}}) {
    EXPECT_EQ(commands::peer::age(c.s), c.text) << c.s;
  }
}

TEST_F(PeerCommands, ListCountsFutureAndPreEpochAsJustNow) {
  // Paired 100 seconds after the current time, as happens when a clock is set back. The times are
  // unsigned, so a plain subtraction would wrap to an enormous age.
  pins({pin("ab", "later", kNow + 100)});
  ASSERT_TRUE(commands::peer::list(ctx()).ok());
  EXPECT_NE(out.find("later                 ab00-0000-0000-0000   just now"), std::string::npos) << out;
  out.clear();
  // Five seconds before the epoch, a time that cannot be held as an unsigned count of seconds.
  host.clock = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  ASSERT_TRUE(commands::peer::list(ctx()).ok());
  EXPECT_NE(out.find("just now"), std::string::npos) << out;
}

TEST_F(PeerCommands, LookupByPrefix) {
  // The first two ids part at their fifth digit, so "ab12" fits both and "ab120" only one. The
  // third is alone with its prefix.
  pins({pin("ab120", "one", 1), pin("ab125", "two", 2), pin("cd", "three", 3)});
  const std::string give =
      ": give its fingerprint as `corvanectl peer list` shows it, or at least its first 4 hex digits";
  const std::string unknown = "; `corvanectl peer list` shows each paired machine's fingerprint";
  struct Case {
    std::string typed;
    std::string result;  // the name found, or the error
  };
  // Letter case does not matter, and dashes are accepted only where the printed form has them,
  // after each group of four digits. So "AB12-5000-0" is read as ab1250000 and finds the second
  // pin, while "ab-120" matches nothing although ab120 would. Blanks are not trimmed from a name
  // that has other text, so " ab12" is not found and is repeated in the error as typed.
  for (const Case& c : std::vector<Case>{
           {"AB120", "one"},
           {"ab125", "two"},
           {"cd00", "three"},
           {id("cd"), "three"},
           {"ab12", "ab12 matches 2 machines; use more characters: one (ab12-0000-0000-0000), two (ab12-5000-0000-0000)"},
           // The grouped form `peer list` prints, whole or any prefix of it, in either case.
           {"ab12-0000-0000-0000", "one"},
           {"AB12-5000-0", "two"},
           {"cd00-", "three"},
           {"ab12-0001", "no paired machine matches ab12-0001" + unknown},
           // Dashes anywhere else are not the grouped form.
           {"ab-120", "no paired machine matches ab-120" + unknown},
           {"ab120-000", "no paired machine matches ab120-000" + unknown},
           {" ab12", "no paired machine matches  ab12" + unknown},
           {"ef00", "no paired machine matches ef00" + unknown},
           // Too little to name a machine: what an unset variable or a slip gives.
           {"", "no machine was named" + give},
           {" \t", "no machine was named" + give},
           {"----", "\"----\" is not a fingerprint" + give},
           {"zzzzzz", "\"zzzzzz\" is not a fingerprint" + give},
           {"c", "\"c\" is too short to name a machine" + give},
           {"ab1-", "\"ab1-\" is too short to name a machine" + give},
       }) {
    // A found name and an error message are compared through the same string, so a lookup that
    // succeeds where it should fail shows up as a plain difference.
    auto r = commands::peer::find_node(identity::PinStore::in(config), c.typed);
    EXPECT_EQ(r.ok() ? r->second.str() : r.error().message(), c.result) << c.typed;
  }
}

TEST_F(PeerCommands, EmptyTextNamesNotEvenTheOnlyPin) {
  // With a single pin, an empty prefix would match exactly one machine and pass as unambiguous.
  // The text therefore has to be refused for what it is, before matches are counted; otherwise
  // `peer remove` with an unset variable would unpair the only machine.
  pins({pin("ab12", "one", 1)});
  for (std::string typed : {"", " ", "-"}) {
    auto r = commands::peer::find_node(identity::PinStore::in(config), typed);
    ASSERT_FALSE(r.ok()) << typed;
    // The error must not give away the one machine either, as if it had been a candidate.
    EXPECT_EQ(r.error().message().find("one"), std::string::npos) << r.error().message();
  }
}

TEST_F(PeerCommands, GrantsAndRevocationsChangeOnlyTheirRight) {
  // The first machine starts with no rights and the second with both, so a change that reached the
  // wrong pin would show in either direction.
  pins({pin("ab12", "box", 1), pin("cd", "other", 2, true, true)});
  ASSERT_TRUE(commands::peer::grant_control(ctx(), node("ab12")).ok());
  EXPECT_EQ(out,
            "Granted control to box (ab12-0000-0000-0000).\n"
            "It may now start, stop, and inspect launches on this machine,\n"
            "and ask this machine to forward those verbs to its own peers.\n"
            "Withdraw with `corvanectl peer revoke-control ab12-0000-0000-0000`.\n");
  out.clear();
  ASSERT_TRUE(commands::peer::grant_bench(ctx(), node("ab12")).ok());
  EXPECT_EQ(out,
            "Granted bench to box (ab12-0000-0000-0000).\n"
            "It may now have this machine build its configured Corvane Engine checkout at a\n"
            "commit the trusted remote already has, run one certification gate from\n"
            "it, and take the records back. It gains no control over launches.\n"
            "Withdraw with `corvanectl peer revoke-bench ab12-0000-0000-0000`.\n");
  out.clear();
  // Bench was granted just before and has to survive this, which shows that the two rights are
  // stored apart. The name is typed in capitals here.
  ASSERT_TRUE(commands::peer::revoke_control(ctx(), node("AB12")).ok());
  EXPECT_EQ(out,
            "Revoked control from box (ab12-0000-0000-0000).\n"
            "The machine stays paired; control is refused on its next request.\n");
  out.clear();
  // Loaded again from disk, so the check covers what was saved and not only what was printed. Pins
  // are ordered by id, which puts ab12 first and cd last.
  auto pinned = identity::PinStore::in(config).load().value();
  const auto& box = pinned.begin()->second;
  EXPECT_FALSE(box.controller);
  EXPECT_TRUE(box.bench);
  EXPECT_TRUE(pinned.rbegin()->second.controller && pinned.rbegin()->second.bench);  // the other pin untouched

  ASSERT_TRUE(commands::peer::revoke_bench(ctx(), node("ab12")).ok());
  EXPECT_EQ(out,
            "Revoked bench from box (ab12-0000-0000-0000).\n"
            "The machine stays paired; a running job finishes, a new one is refused.\n");
  out.clear();
  ASSERT_TRUE(commands::peer::list(ctx()).ok());
  // Paired at second 1, the machine is 9999999 seconds old at the fake time. Divided by 2592000
  // and rounded down, that gives 3 months. Both rights are gone, and the pin is still listed.
  EXPECT_NE(out.find("box                   ab12-0000-0000-0000   3 mo ago      —         —\n"), std::string::npos)
      << out;
}

TEST_F(PeerCommands, RemoveDropsOnlyThatPin) {
  pins({pin("ab12", "box", 1), pin("cd", "other", 2)});
  ASSERT_TRUE(commands::peer::remove(ctx(), node("ab12")).ok());
  EXPECT_EQ(out, "Unpaired box (ab12-0000-0000-0000).\nIt will be refused on its next connection.\n");
  auto left = identity::PinStore::in(config).load().value();
  ASSERT_EQ(left.size(), 1u);
  // Compared as the full 64 digits, so the remaining pin is known to be the other machine and not
  // just some single record.
  EXPECT_EQ(left.begin()->first.to_string(), id("cd"));
}

// Every command that names a machine, with every kind of name: only a good one changes
// peers.json, and a refusal prints nothing and names no machine but the candidates.
TEST_F(PeerCommands, OnlyAGoodNameChangesThePins) {
  using Command = base::Status (*)(const commands::Context&, const args::PeerNodeArgs&);
  // Function pointers let the five commands go through the same table of names, since they share
  // one signature.
  struct Verb {
    const char* name;
    Command run;
    bool granted;  // the right the target holds before: a change always rewrites the file
  };
  // A revoke starts from a target that holds both rights and a grant from one that holds neither.
  // Otherwise the command could succeed with nothing to change, and the comparison of the file
  // would fail.
  const Verb verbs[] = {{"remove", commands::peer::remove, false},
                        {"grant-control", commands::peer::grant_control, false},
                        {"revoke-control", commands::peer::revoke_control, true},
                        {"grant-bench", commands::peer::grant_bench, false},
                        {"revoke-bench", commands::peer::revoke_bench, true}};
  struct Name {
    const char* kind;
    std::string typed;
    bool good;
  };
  // Against the ids ab120 and ab125, "ab12" fits both, while the grouped form with zeros fits only
  // the first, because the second reads ab12-5000-0000-0000.
  const Name names[] = {{"empty", "", false},         {"blank", "  ", false},
                        {"dashes", "-", false},       {"too short", "ab1", false},
                        {"ambiguous", "ab12", false}, {"unknown", "ef01", false},
                        {"prefix", "ab120", true},    {"grouped", "AB12-0000-0000-0000", true},
                        {"whole", id("ab120"), true}};
  for (const Verb& v : verbs) {
    for (const Name& n : names) {
      SCOPED_TRACE(std::string(v.name) + " with " + n.kind);
      // Written afresh for each pairing of command and name, because a good name changes the file
      // and would spoil the next round.
      pins({pin("ab120", "target", 1, v.granted, v.granted), pin("ab125", "other", 2)});
      const std::string before = file();
      out.clear();
      auto r = v.run(ctx(), node(n.typed));
      EXPECT_EQ(r.ok(), n.good) << (r.ok() ? out : r.error().message());
      // Checked in both directions: a good name has to change the file, and a refused one has to
      // leave it the same to the last byte.
      EXPECT_EQ(file() != before, n.good) << file();
      if (n.good) continue;
      EXPECT_EQ(out, "");
      const bool ambiguous = std::string_view(n.kind) == "ambiguous";
      // Only the ambiguous name may bring the target into the error, since there the person needs
      // the candidates to choose between. For the other refusals the name must be absent.
      EXPECT_EQ(r.error().message().find("target") != std::string::npos, ambiguous) << r.error().message();
    }
  }
}

TEST_F(PeerCommands, ARefusedNameMakesNoStateDirectory) {
  // Both are refused for their text alone, one empty and one shorter than four digits. Such a slip
  // must not leave a configuration directory behind on a machine that had none.
  for (std::string typed : {"", "ab"}) {
    EXPECT_FALSE(commands::peer::remove(ctx(), node(typed)).ok());
    EXPECT_FALSE(commands::peer::grant_bench(ctx(), node(typed)).ok());
  }
  EXPECT_FALSE(stdfs::exists(config));
}

// The file exists but does not parse. Neither reading nor changing may treat that as having no
// pins, or a `remove` could write an empty list over it.
TEST_F(PeerCommands, UnreadablePinStoreEndsTheCommand) {
  write_file(config / "peers.json", "{not json");
  EXPECT_FALSE(commands::peer::list(ctx()).ok());
  EXPECT_FALSE(commands::peer::remove(ctx(), node("ab12")).ok());
}

// A file that cannot be used is refused with the step that fixes it, as the agent and `doctor`
// give it, and nothing listed. One its owner may not read is theirs to open again, which
// keeps every pin.
TEST_F(PeerCommands, ListOfAFileItCannotUseGivesTheStepThatFixesIt) {
  // Each row is one fault with the full text expected for it. The advice follows the fault: broken
  // text is to be mended or moved aside, and a file of this account's with no permissions only
  // needs its mode back.
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    // The error, FILE standing for the pin file's path.
    std::string said;
    bool others = false;  // owned by another account
  } cases[] = {
      {"unparsable", "{not json", 0600,
       "parsing FILE: invalid type: map, expected a sequence at line 1 column 0\n"
       "  No paired machine is trusted until it is fixed.\n"
       "  Mend it by hand, or move it aside and pair with each machine again:\n"
       "    mv FILE FILE.broken"},
      {"empty", "", 0600,
       "parsing FILE: EOF while parsing a value at line 1 column 0\n"
       "  No paired machine is trusted until it is fixed.\n"
       "  Mend it by hand, or move it aside and pair with each machine again:\n"
       "    mv FILE FILE.broken"},
      {"unreadable", "[" + pin("ab12", "gpu-box", kNow - 59) + "]", 0000,
       "reading FILE: Permission denied (os error 13)\n"
       "  No paired machine is trusted until it is fixed.\n"
       "  Make it a file this account can read and write again, which keeps every pin:\n"
       "    chmod 600 FILE\n"
       "  As a last resort, move it aside and pair with each machine again:\n"
       "    mv FILE FILE.broken"},
      // Written under sudo: only its owner could change its mode.
      {"another account's", "[" + pin("ab12", "gpu-box", kNow - 59) + "]", 0600,
       "reading FILE: Permission denied (os error 13)\n"
       "  No paired machine is trusted until it is fixed.\n"
       "  Make it a file this account can read and write, or move it aside and pair with each machine again:\n"
       "    mv FILE FILE.broken",
       true},
  };
  const auto path = config / "peers.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the file cannot be handed to another account, so this row is passed over and
    // the others still run.
    if (c.others && ::geteuid() != 0) continue;  // only root gives a file away
    out.clear();
    write_file(path, c.text);
    ::chmod(path.c_str(), c.mode);
    if (c.others) {
      ASSERT_EQ(::chown(path.c_str(), testsupport::kOtherUid, testsupport::kOtherUid), 0);
    }
    // Root may read a file whatever its mode, so the two rows that rely on a refusal hold this
    // guard while the command runs. It is taken only after the file has been written and given its
    // mode and owner, as giving it away needs root's rights.
    std::optional<testsupport::ModesBindThisThread> bound;
    if (c.mode == 0 || c.others) bound.emplace();
    auto listed = commands::peer::list(ctx());
    ASSERT_FALSE(listed.ok());
    // The placeholder FILE in the expected text is replaced by the real path, which changes with
    // each temporary directory.
    EXPECT_EQ(base::report(listed.error()), "error: " + testsupport::naming(c.said, path) + "\n");
    EXPECT_EQ(out, "");
    if (c.mode == 0) {
      // The step it gives, taken: every pin is there again.
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
      ASSERT_TRUE(commands::peer::list(ctx()).ok());
      EXPECT_NE(out.find("gpu-box               ab12-0000-0000-0000"), std::string::npos) << out;
    }
    // Let go before the file is read back: the one that belongs to another account could not be
    // opened while the modes still bind.
    bound.reset();
    // The failed listing must leave the content alone, so that the person still has something to
    // mend or move aside.
    EXPECT_EQ(file(), c.text);
  }
}

// The refusal of a file other accounts can write says to check the pins with `peer list`:
// so `peer list` shows them, made safe for the terminal, and fails saying they are not
// trusted and what to run; every other command still refuses, and the file stays as it is.
TEST_F(PeerCommands, AFileOthersCanWriteIsListedForCheckingAndTrustedByNothing) {
  pins({pin("ab12", "gpu-box", kNow - 59, true), pin("cd", "evil\u202egnp", kNow - 59)});
  const auto path = config / "peers.json";
  ::chmod(path.c_str(), 0666);
  // Taken after the mode was changed, and compared at the end to show that neither the listing nor
  // the refused `remove` wrote anything.
  const std::string before = file();
  auto listed = commands::peer::list(ctx());
  ASSERT_FALSE(listed.ok());
  // The rows are printed although the command fails, so a script sees the failure while a person
  // can still check the pins. The override character is gone from the second name, and the column
  // is padded by what remains: 7 letters and 15 blanks.
  EXPECT_EQ(out,
            "NAME                  FINGERPRINT           PAIRED        CONTROL   BENCH\n"
            "gpu-box               ab12-0000-0000-0000   just now      yes       \u2014\n"
            "evilgnp               cd00-0000-0000-0000   just now      \u2014         \u2014\n");
  EXPECT_EQ(listed.error().alternate(),
            fmt::format("{0} is writable by other accounts, so this machine trusts none of the machines listed until "
                        "you run `chmod 600 {0}`; then remove any you did not pair with `corvanectl peer remove "
                        "<fingerprint>`.",
                        path.string()));
  // The name is a good one that fits a single pin, so the refusal can only come from the file's
  // mode.
  auto removed = commands::peer::remove(ctx(), node("cd00"));
  ASSERT_FALSE(removed.ok());
  EXPECT_NE(removed.error().alternate().find("is writable by other accounts (mode 666)"), std::string::npos);
  EXPECT_EQ(file(), before);

  // Any other fault is refused as before, with nothing listed.
  out.clear();
  ::chmod(path.c_str(), 0600);
  // Two faults at once, text that does not parse and a mode open to others. There are no rows to
  // check in such a file, so the parsing error is the one reported.
  write_file(path, "{not json");
  ::chmod(path.c_str(), 0666);
  auto broken = commands::peer::list(ctx());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(out, "");
  EXPECT_EQ(broken.error().message(), "parsing " + path.string());
}

TEST_F(PeerCommands, NamesAreMadeSafeForTheTerminal) {
  // A hand-edited file: the name keeps a right-to-left override through the display-name
  // rules, which the terminal must not see.
  pins({pin("ab", "evil\u202egnp.exe", 1)});
  ASSERT_TRUE(commands::peer::list(ctx()).ok());
  // The character is taken out and not replaced, so the parts on either side of it join up. Left
  // in, it would make a terminal show the end of the name reversed.
  EXPECT_NE(out.find("evilgnp.exe"), std::string::npos) << out;
  EXPECT_EQ(out.find("\u202e"), std::string::npos);
}

TEST_F(PeerCommands, AddChecksTheCodeShapeFirst) {
  struct Case {
    std::string code;
    std::string why;
  };
  // The length is judged first, on the text as typed: "1234 56789" is reported as 10 with its
  // blank, while "1234 567" has the expected 8 and fails on the blank instead. Characters are
  // counted and not bytes, so six digits and one full-width 7 make 7 characters, though UTF-8
  // needs 9 bytes. A full-width digit does not count as a digit.
  for (const Case& c : std::vector<Case>{{"1234567", "this one is 7 character(s)"},
                                         {"1234 56789", "this one is 10 character(s)"},
                                         {"1234 567", "every character has to be a digit"},
                                         {"", "this one is 0 character(s)"},
                                         {"1234567a", "every character has to be a digit"},
                                         {"123456７", "this one is 7 character(s)"},
                                         {"1234567７", "every character has to be a digit"}}) {
    // The target is a plausible address, but the shape of the code is checked before anything is
    // done with it, so the error speaks only of the code.
    auto r = commands::peer::add(ctx(), {.target = "127.0.0.1", .code = c.code});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "a pairing code is 8 digits, and " + c.why +
                  ". Read it off `corvanectl agent pair` on the machine you are adding.")
        << c.code;
  }
  // Nothing was touched on the way: no identity was made.
  EXPECT_FALSE(stdfs::exists(config / "agent.key"));
}

}  // namespace
