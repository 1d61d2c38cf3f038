// The pin store: its exact file form, the reading of hand-written files, the changes that
// rewrite the file only when something changed, and changes from two processes at once.

#include "agent/identity/pins.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/identity/pinning.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using fleet::DisplayName;
using fleet::NodeId;
using identity::Pin;
using identity::PinStore;
using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

const stdfs::path kData = stdfs::path(CORVANECTL_TEST_DATA) / "pins";
const std::string kA(64, '1');
const std::string kB = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "ab";
  return s;
}();

NodeId pin_node(const std::string& hex) { return NodeId::parse(hex).value(); }

Pin pin(const std::string& id, std::string key, std::string name, std::uint64_t at, std::optional<std::string> addr,
        bool controller, bool bench) {
  return Pin{pin_node(id), std::move(key), DisplayName(name), at, std::move(addr), controller, bench};
}

ino_t inode_of(const stdfs::path& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST(PinStore, WritesTheExactPrettyFormInIdOrder) {
  TempDir t;
  PinStore store = PinStore::in(t.path());
  // Added in the reverse of the file's order: the file is sorted by id, not by arrival.
  ASSERT_TRUE(store.add(pin(kB, "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "beta node",
                            1700000100, std::nullopt, false, true)).ok());
  ASSERT_TRUE(store.add(pin(kA, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "alpha",
                            1700000000, "192.0.2.7", true, false)).ok());
  EXPECT_EQ(read_file(t / "peers.json"), read_file(kData / "two.json"));
  EXPECT_EQ(mode_of(t / "peers.json"), 0600u);

  auto loaded = store.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().alternate();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ(loaded->at(pin_node(kA)).last_address, "192.0.2.7");
  EXPECT_TRUE(loaded->at(pin_node(kB)).bench);

  EXPECT_EQ(store.remove(pin_node(kA)).value(), true);
  EXPECT_EQ(store.remove(pin_node(kB)).value(), true);
  EXPECT_EQ(read_file(t / "peers.json"), "[]");
  EXPECT_TRUE(store.load().value().empty());
}

TEST(PinStore, HandWrittenPinsAreNormalisedOnTheNextSave) {
  TempDir t;
  write_file(t / "peers.json", read_file(kData / "handwritten.json"));
  PinStore store = PinStore::in(t.path());
  auto loaded = store.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().alternate();
  ASSERT_EQ(loaded->size(), 2u);
  // The later of two records with one id wins, whatever the case of its digits.
  EXPECT_EQ(loaded->at(pin_node(kB)).public_key, "k2");
  EXPECT_EQ(loaded->at(pin_node(kB)).name.str(), "beta");
  EXPECT_FALSE(loaded->at(pin_node(kB)).bench);
  // Setting a grant to the value it has still saves.
  EXPECT_EQ(store.set_bench(pin_node(kA), false).value(), true);
  EXPECT_EQ(read_file(t / "peers.json"), read_file(kData / "normalised.json"));
}

TEST(PinStore, BadFilesAreRefusedWithTheReadersTextAndNeverRewritten) {
  const std::string full = R"("public_key": "k", "name": "n", "paired_at": 1)";
  const std::string id = "\"id\": \"" + kA + "\"";
  struct Case {
    std::string contents;
    std::string cause;
  };
  const Case cases[] = {
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[{\"id\": \"" + kA.substr(1) + "\", " + full + "}]", "a node id is 64 hex characters, got 63 at line 1 column 73"},
      {"[{\"id\": \"11111g" + kA.substr(6) + "\", " + full + "}]", "a node id is hexadecimal; byte 5 is not at line 1 column 74"},
      {"[{" + id + ", \"name\": \"n\", \"paired_at\": 1}]", "missing field `public_key` at line 1 column 104"},
      {"[{" + id + ", " + full + ", \"name\": \"m\"}]", "duplicate field `name` at line 1 column 130"},
      {"[{" + id + ", " + full + ", \"controller\": null}]", "invalid type: null, expected a boolean at line 1 column 142"},
      {"[{" + id + ", \"public_key\": \"k\", \"name\": \"n\", \"paired_at\": -1}]",
       "invalid value: integer `-1`, expected u64 at line 1 column 123"},
      {"[[\"" + kA + "\", \"k\", \"n\"]]", "invalid length 3, expected struct Pin with 7 elements at line 1 column 79"},
      {"[[\"" + kA + "\", \"k\", \"n\", 1, null, false, false, 9]]", "trailing characters at line 1 column 104"},
      {"[5]", "invalid type: integer `5`, expected struct Pin at line 1 column 2"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    TempDir t;
    write_file(t / "peers.json", c.contents);
    PinStore store = PinStore::in(t.path());
    std::string want = "parsing " + (t / "peers.json").string() + ": " + c.cause;
    auto loaded = store.load();
    EXPECT_EQ(loaded ? "ok" : loaded.error().alternate(), want) << c.contents;
    auto added = store.add(pin(kB, "k", "n", 1, std::nullopt, false, false));
    EXPECT_EQ(added ? "ok" : added.error().alternate(), want);
    EXPECT_EQ(read_file(t / "peers.json"), c.contents);
  }
}

TEST(PinStore, NoFileIsAnEmptyStoreThatOnlyAddCreates) {
  TempDir t;
  PinStore store = PinStore::in(t.path());
  EXPECT_TRUE(store.load().value().empty());
  EXPECT_EQ(store.remove(pin_node(kA)).value(), false);
  EXPECT_EQ(store.set_controller(pin_node(kA), true).value(), false);
  EXPECT_EQ(store.set_bench(pin_node(kA), true).value(), false);
  ASSERT_TRUE(fleet::pinning::remember_address(store, pin_node(kA), "192.0.2.1").ok());
  EXPECT_FALSE(stdfs::exists(t / "peers.json"));
  ASSERT_TRUE(store.add(pin(kA, "k", "a", 1, std::nullopt, false, false)).ok());
  EXPECT_TRUE(stdfs::exists(t / "peers.json"));
}

// Only "no such file" means there are no pins; anything else keeps every change off.
TEST(PinStore, UnreadableOrOpenFilesAreErrorsNotEmptyStores) {
  TempDir t;
  PinStore store = PinStore::in(t.path());
  stdfs::create_directory(t / "peers.json");
  auto loaded = store.load();
  EXPECT_EQ(loaded ? "ok" : loaded.error().alternate(),
            "reading " + (t / "peers.json").string() + ": it is not a regular file");

  TempDir u;
  PinStore open_store = PinStore::in(u.path());
  ASSERT_TRUE(open_store.add(pin(kA, "k", "a", 1, std::nullopt, false, false)).ok());
  std::string before = read_file(u / "peers.json");
  for (mode_t mode : {0620, 0602, 0666}) {
    chmod((u / "peers.json").c_str(), mode);
    std::string want = fmt::format(
        "{0} is writable by other accounts (mode {1:o}). Another user on this machine could pin a machine of their "
        "own and grant it control; check the pins with `corvanectl peer list`, then run `chmod 600 {0}`.",
        (u / "peers.json").string(), mode);
    auto r = open_store.load();
    EXPECT_EQ(r ? "ok" : r.error().alternate(), want);
    auto granted = open_store.set_controller(pin_node(kA), true);
    EXPECT_EQ(granted ? "ok" : granted.error().alternate(), want);
    EXPECT_EQ(read_file(u / "peers.json"), before);
  }
  // Readable by others is no risk to the grants.
  chmod((u / "peers.json").c_str(), 0644);
  EXPECT_TRUE(open_store.load().ok());
}

TEST(PinStore, ChangesRewriteOnlyWhenTheyChangeSomething) {
  TempDir t;
  PinStore store = PinStore::in(t.path());
  stdfs::path file = t / "peers.json";
  ASSERT_TRUE(store.add(pin(kA, "k", "a", 1, "192.0.2.1", true, false)).ok());

  ino_t before = inode_of(file);
  ASSERT_TRUE(fleet::pinning::remember_address(store, pin_node(kA), "192.0.2.1").ok());
  EXPECT_EQ(inode_of(file), before) << "the same address must not rewrite the file";
  EXPECT_EQ(store.remove(pin_node(kB)).value(), false);
  EXPECT_EQ(inode_of(file), before);

  EXPECT_EQ(store.set_controller(pin_node(kA), true).value(), true);
  EXPECT_NE(inode_of(file), before) << "setting a grant rewrites the file even when unchanged";

  std::string old_text = read_file(file);
  ASSERT_TRUE(fleet::pinning::remember_address(store, pin_node(kA), "192.0.2.9").ok());
  std::string new_text = read_file(file);
  EXPECT_NE(old_text, new_text);
  old_text.replace(old_text.find("192.0.2.1"), 9, "192.0.2.9");
  EXPECT_EQ(new_text, old_text) << "only the address changes";

  // Pairing again replaces the pin whole: the bench grant goes.
  ASSERT_TRUE(store.set_bench(pin_node(kA), true).value());
  ASSERT_TRUE(fleet::pinning::record_pairing(store, pin_node(kA), "k2", DisplayName("again"), 9, std::nullopt, false).ok());
  EXPECT_EQ(store.load().value().at(pin_node(kA)), pin(kA, "k2", "again", 9, std::nullopt, false, false));
}

// Changes from two processes at once (and two threads in each): every pin added survives,
// and every grant ends as its last change left it. Without the lock a change made on a
// stale copy would undo another's.
TEST(PinStore, ConcurrentChangesAreNeverLost) {
  TempDir t;
  constexpr int kRounds = 12;
  auto id_of = [](int proc, int thread, int i) { return pin_node(fmt::format("{:02x}{:02x}{:060x}", proc, thread, i)); };
  auto work = [&](int proc) {
    PinStore store = PinStore::in(t.path());
    bool ok = true;
    auto run_thread = [&](int thread) {
      for (int i = 0; i < kRounds; ++i) {
        NodeId id = id_of(proc, thread, i);
        ok &= fleet::pinning::record_pairing(store, id, "k", DisplayName("n"), 1, std::nullopt, false).ok();
        ok &= store.set_controller(id, true).value_or(false);
        ok &= fleet::pinning::remember_address(store, id, fmt::format("10.{}.{}.{}", proc, thread, i)).ok();
        if (i > 0) ok &= store.set_controller(id_of(proc, thread, i - 1), false).value_or(false);
      }
    };
    std::thread other(run_thread, 1);
    run_thread(0);
    other.join();
    return ok;
  };
  EXPECT_TRUE(testsupport::run_concurrently(2, work));
  auto pins = PinStore::in(t.path()).load();
  ASSERT_TRUE(pins.ok()) << pins.error().alternate();
  EXPECT_EQ(pins->size(), 2u * 2u * kRounds);
  for (int proc = 0; proc < 2; ++proc) {
    for (int thread = 0; thread < 2; ++thread) {
      for (int i = 0; i < kRounds; ++i) {
        auto it = pins->find(id_of(proc, thread, i));
        ASSERT_NE(it, pins->end()) << proc << thread << i;
        EXPECT_EQ(it->second.controller, i == kRounds - 1) << proc << thread << i;
        EXPECT_EQ(it->second.last_address, fmt::format("10.{}.{}.{}", proc, thread, i));
      }
    }
  }
}

}  // namespace

namespace {

// The agent keeps what it parsed; the command line changes the file behind its back. Every
// change must be seen at the agent's very next read, and an unchanged file never parsed again.
TEST(PinStore, TheAgentsCopyRereadsOnlyAChangedFileAndSeesEveryChangeAtItsNextRead) {
  TempDir t;
  PinStore agent = PinStore::in(t.path());
  PinStore command = PinStore::in(t.path());  // another process: a cache of its own
  EXPECT_FALSE(agent.snapshot());             // nothing read yet
  ASSERT_TRUE(command.add(pin(kA, "k", "a", 1, std::nullopt, true, false)).ok());
  // Written a while ago: a file written just now is parsed at every read, since a rewrite in
  // place within the times' granularity would not show.
  stdfs::last_write_time(t / "peers.json", stdfs::file_time_type::clock::now() - std::chrono::hours(1));

  auto first = agent.current();
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE((*first)->at(pin_node(kA)).controller);
  auto again = agent.current();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), first->get());  // the same parse: the file did not change

  ASSERT_TRUE(command.set_controller(pin_node(kA), false).ok());  // revoked from the command line
  auto revoked = agent.current();
  ASSERT_TRUE(revoked.ok());
  EXPECT_FALSE((*revoked)->at(pin_node(kA)).controller);
  ASSERT_TRUE(agent.snapshot() && agent.snapshot()->ok());
  EXPECT_FALSE((**agent.snapshot())->at(pin_node(kA)).controller);  // what the handshake decides from

  ASSERT_TRUE(command.remove(pin_node(kA)).ok());
  EXPECT_FALSE(agent.load()->contains(pin_node(kA)));

  // Opened to other accounts: refused at once, and the snapshot holds the refusal.
  ASSERT_TRUE(command.add(pin(kB, "k", "b", 1, std::nullopt, false, false)).ok());
  ASSERT_TRUE(agent.load()->contains(pin_node(kB)));
  chmod((t / "peers.json").c_str(), 0666);
  EXPECT_FALSE(agent.load().ok());
  ASSERT_TRUE(agent.snapshot());
  EXPECT_FALSE(agent.snapshot()->ok());
  chmod((t / "peers.json").c_str(), 0600);
  EXPECT_TRUE(agent.load().ok());

  stdfs::remove(t / "peers.json");
  EXPECT_TRUE(agent.load()->empty());
}

TEST(PinStore, AWatcherHearsOfEachChangeOnceAndOfNothingWhenTheSamePinsAreReadAgain) {
  TempDir t;
  PinStore agent = PinStore::in(t.path());
  PinStore command = PinStore::in(t.path());
  int told = 0;
  agent.watch([&] { ++told; });
  ASSERT_TRUE(agent.current().ok());  // the first read: no file, no pins
  ASSERT_TRUE(agent.current().ok());
  EXPECT_EQ(told, 1);

  ASSERT_TRUE(command.add(pin(kA, "k", "a", 1, std::nullopt, true, false)).ok());
  ASSERT_TRUE(agent.current().ok());  // found by the next read
  ASSERT_TRUE(agent.current().ok());  // parsed again (written just now), but the same pins
  EXPECT_EQ(told, 2);
  ASSERT_TRUE(agent.add(pin(kB, "k", "b", 1, std::nullopt, false, false)).ok());  // its own write
  EXPECT_EQ(told, 3);
  ASSERT_TRUE(agent.set_controller(pin_node(kA), false).ok());
  EXPECT_EQ(told, 4);
  ASSERT_TRUE(agent.set_controller(pin_node(kA), false).ok());  // nothing to change
  EXPECT_EQ(told, 4);

  stdfs::remove(t / "peers.json");
  ASSERT_TRUE(agent.current().ok());
  ASSERT_TRUE(agent.current().ok());
  EXPECT_EQ(told, 5);
}

// What the agent asks on an I/O worker: the pins the last read found, for as long as nobody
// has touched the file since. Each kind of change is queued before the change returns.
TEST(PinStore, WhatTheLastReadFoundIsKnownWithoutTheDiskUntilAnyoneTouchesTheFile) {
  TempDir t;
  const stdfs::path file = t.path() / "peers.json";
  PinStore agent = PinStore::in(t.path());
  PinStore command = PinStore::in(t.path());
  EXPECT_FALSE(agent.known());  // nothing read yet
  ASSERT_TRUE(agent.current().ok());
  auto none = agent.known();
  ASSERT_TRUE(none && none->ok());
  EXPECT_TRUE((**none)->empty());

  // A file written just now may be rewritten in place unseen by its times: read each time.
  auto settle = [&] { stdfs::last_write_time(file, stdfs::file_time_type::clock::now() - std::chrono::hours(1)); };
  ASSERT_TRUE(command.add(pin(kA, "k", "a", 1, std::nullopt, true, false)).ok());
  EXPECT_FALSE(agent.known());
  ASSERT_TRUE(agent.current().ok());
  EXPECT_FALSE(agent.known());  // read, but written just now
  settle();
  ASSERT_TRUE(agent.current().ok());
  auto granted = agent.known();
  ASSERT_TRUE(granted && granted->ok());
  EXPECT_TRUE((**granted)->at(pin_node(kA)).controller);
  write_file(t.path() / "settings.json", "{}");  // another file of the directory
  EXPECT_TRUE(agent.known());

  const std::vector<std::pair<std::string, std::function<void()>>> changes{
      {"a grant revoked from the command line", [&] { ASSERT_TRUE(command.set_controller(pin_node(kA), false).ok()); }},
      {"the file opened to other accounts", [&] { chmod(file.c_str(), 0666); }},
      {"the mode mended", [&] { chmod(file.c_str(), 0600); }},
      {"the file rewritten in place", [&] { write_file(file, read_file(file)); }},
      {"the file removed", [&] { stdfs::remove(file); }},
  };
  for (const auto& [what, change] : changes) {
    change();
    EXPECT_FALSE(agent.known()) << what;
    if (stdfs::exists(file)) settle();
    (void)agent.current();
    auto found = agent.known();
    ASSERT_TRUE(found) << what;
    EXPECT_EQ(found->ok(), agent.current().ok()) << what;
    if (found->ok()) {
      EXPECT_EQ(found->value().get(), agent.current().value().get()) << what;
    }
  }
  EXPECT_FALSE((**agent.known())->contains(pin_node(kA)));
  EXPECT_FALSE(agent.snapshot()->value()->contains(pin_node(kA)));
}

// peers.json as a link to a file kept elsewhere: the watch on its directory does not see the
// target change, so nothing is known without a read, and every read finds what the target
// holds now, as a store reading the target itself does.
TEST(PinStore, ALinkedFileIsNeverKnownWithoutAReadAndEveryReadFollowsItsTarget) {
  TempDir t;
  const stdfs::path config = t / "config", kept = t / "kept";
  stdfs::create_directories(config);
  stdfs::create_directories(kept);
  const stdfs::path file = config / "peers.json", target = kept / "peers.json";
  PinStore agent = PinStore::in(config);
  PinStore command = PinStore::in(kept);
  const PinStore direct{target, nullptr};  // parses the target at every read
  ASSERT_TRUE(command.add(pin(kA, "k", "a", 1, std::nullopt, true, false)).ok());
  stdfs::create_symlink(target, file);
  // Link and target long written, so that no read parses again for their times alone; the
  // link is never touched again.
  const timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  const auto age = [&] { ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), old, 0), 0); };
  age();
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  auto granted = agent.current();
  ASSERT_TRUE(granted.ok());
  EXPECT_TRUE((*granted)->at(pin_node(kA)).controller);
  EXPECT_FALSE(agent.known());

  const std::vector<std::pair<std::string, std::function<void()>>> changes{
      {"a grant revoked in the target", [&] { ASSERT_TRUE(command.set_controller(pin_node(kA), false).ok()); }},
      {"the target rewritten in place",
       [&] {
         std::string text = read_file(target);
         const auto at = text.find("\"controller\": false");
         ASSERT_NE(at, std::string::npos) << text;
         write_file(target, text.replace(at, 19, "\"controller\": true"));
       }},
      {"the target opened to other accounts", [&] { chmod(target.c_str(), 0666); }},
      {"the mode mended", [&] { chmod(target.c_str(), 0600); }},
      {"the target removed", [&] { stdfs::remove(target); }},
  };
  for (const auto& [what, change] : changes) {
    change();
    if (stdfs::exists(target)) age();
    EXPECT_FALSE(agent.known()) << what;
    auto seen = agent.current();
    auto truth = direct.load();
    ASSERT_EQ(seen.ok(), truth.ok()) << what;
    if (seen.ok()) {
      EXPECT_EQ(**seen, *truth) << what;
    }
    EXPECT_FALSE(agent.known()) << what;
  }
}

}  // namespace
