// The node key: made once, read back unchanged, refused rather than replaced when it is
// damaged or open to other accounts, and the check of a public key against its NodeId.

#include "agent/identity/identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent/identity/hex.hpp"
#include "support/no_entropy.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using identity::Identity;
using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// RFC 8032, section 7.1, test 1.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// 64 digits for 32 bytes. The malformed keys further down are cut from or added to this text, so
// their expected errors depend on its length.
constexpr const char* kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// SHA-256 of those 32 public-key bytes, computed apart from this code.
constexpr const char* kNodeIdHex = "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9";
// RFC 8032 test 2's public key: a valid key of another machine.
constexpr const char* kOtherPublicHex = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// The seed in the raw form the key file holds, as a string so that cases can append to it, cut it
// and write it out.
std::string seed_bytes() {
  auto b = identity::hex::decode(kSeedHex).value();
  return std::string(b.begin(), b.end());
}

fleet::NodeId node(const char* hex) { return fleet::NodeId::parse(hex).value(); }

// Folds success and failure into one comparable string. alternate() gives the message with its
// cause, where message() gives the outer text alone.
std::string error_of(const base::Result<Identity>& r) { return r ? "ok" : r.error().alternate(); }

TEST(Identity, KnownSeedGivesTheStandardKeyAndItsDigest) {
  std::string seed = seed_bytes();
  // A span of fixed extent requires exactly 32 elements, and it only views the bytes, so seed has
  // to stay alive during the call.
  auto id = Identity::from_seed(std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(seed.data()), 32));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->public_key_hex(), kPublicHex);
  EXPECT_EQ(id->node_id().to_string(), kNodeIdHex);
}

TEST(Identity, MadeOnceInAMissingDirectoryThenReadBack) {
  TempDir t;
  // None of the three levels exists yet, so the call has to create the parents too.
  stdfs::path dir = t / "a" / "b" / "conf";
  auto made = Identity::load_or_create(dir);
  ASSERT_TRUE(made.ok()) << made.error().alternate();
  stdfs::path key = dir / "agent.key";
  // Raw bytes only: hex text would be 64 long, and a trailing newline would make 33.
  EXPECT_EQ(read_file(key).size(), 32u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(made->node_id(), identity::node_id_of(made->public_key()));

  auto again = Identity::load_or_create(dir);
  ASSERT_TRUE(again.ok()) << again.error().alternate();
  EXPECT_EQ(again->node_id(), made->node_id());
  EXPECT_EQ(again->public_key(), made->public_key());

  // Putting a known seed in place shows that the identity is derived from the file's bytes.
  write_file(key, seed_bytes());
  // Owner read-only is accepted too: the mode need not be exactly 0600, as long as other accounts
  // have no access.
  chmod(key.c_str(), 0400);
  auto known = Identity::load_or_create(dir);
  ASSERT_TRUE(known.ok()) << known.error().alternate();
  EXPECT_EQ(known->node_id().to_string(), kNodeIdHex);
}

TEST(Identity, GeneratedKeysDiffer) {
  EXPECT_NE(Identity::generate().node_id(), Identity::generate().node_id());
}

// A damaged key is never trimmed or replaced: the machine would silently take on a new
// identity that none of its peers has pinned.
TEST(Identity, DamagedOrOpenKeyFilesAreRefusedAndLeftAlone) {
  struct Case {
    std::string contents;
    mode_t mode;
    std::string error;  // {} stands for the key's path
  };
  const std::string open_text =
      "{} is open to other accounts (mode {}). Another user on this machine may have copied or replaced this "
      "node's key; if nobody did, restrict it with `chmod 600 {}`, otherwise delete it and pair this machine again.";
  // Fills the middle placeholder first, since the loop below replaces every {} left with the path.
  // The 9 is the length of "(mode {})".
  auto with_mode = [&](const char* mode) {
    std::string s = open_text;
    s.replace(s.find("(mode {})"), 9, std::string("(mode ") + mode + ")");
    return s;
  };
  // The first four have a good mode and a wrong size: 33, 0, 31 and 5000 bytes. The last four have
  // a good seed and one extra permission bit each: group read, others read, group write, others
  // write.
  const Case cases[] = {
      {seed_bytes() + "\n", 0600, "{} is not a 32-byte key"},
      {"", 0600, "{} is not a 32-byte key"},
      {seed_bytes().substr(0, 31), 0600, "{} is not a 32-byte key"},
      {std::string(5000, 'k'), 0600, "{} is not a 32-byte key"},
      {seed_bytes(), 0640, with_mode("640")},
      {seed_bytes(), 0604, with_mode("604")},
      {seed_bytes(), 0620, with_mode("620")},
      {seed_bytes(), 0602, with_mode("602")},
  };
  for (const Case& c : cases) {
    TempDir t;
    stdfs::path key = t / "agent.key";
    write_file(key, c.contents);
    // Set explicitly, so that the umask does not decide which mode is tested.
    chmod(key.c_str(), c.mode);
    std::string want = c.error;
    for (auto at = want.find("{}"); at != std::string::npos; at = want.find("{}")) want.replace(at, 2, key.string());
    EXPECT_EQ(error_of(Identity::load_or_create(t.path())), want) << std::oct << c.mode;
    EXPECT_EQ(read_file(key), c.contents);
    EXPECT_EQ(mode_of(key), c.mode);
  }
}

// Only "no such file" means there is no key yet.
TEST(Identity, AKeyThatCannotBeReadIsAnErrorNotANewKey) {
  TempDir t;
  stdfs::create_directory(t / "agent.key");
  EXPECT_EQ(error_of(Identity::load_or_create(t.path())),
            "reading key " + (t / "agent.key").string() + ": it is not a regular file");
  EXPECT_TRUE(stdfs::is_directory(t / "agent.key"));

  // The skip returns from the test here, after the directory case above has already been checked.
  if (geteuid() != 0) GTEST_SKIP() << "reading as another account needs root";
  TempDir u;
  // The other account may enter this directory and create files in it, so the failure has to come
  // from reading the key, and a replacement key would have been possible.
  chmod(u.path().c_str(), 0777);
  write_file(u / "agent.key", seed_bytes());
  chmod((u / "agent.key").c_str(), 0600);
  // The outcome travels back as an exit code, which the parent then asserts on. Only the outer
  // message is compared, without its cause.
  int code = testsupport::run_in_child(
      [&] {
        auto r = Identity::load_or_create(u.path());
        return !r && r.error().message() == "reading key " + (u / "agent.key").string() ? 0 : 1;
      },
      /*as_other_user=*/true);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(u / "agent.key"), seed_bytes());
}

TEST(Identity, ADirectoryThatCannotBeCreatedIsNamed) {
  TempDir t;
  // A regular file in the middle of the path stops directory creation even for root, which a
  // permission bit would not.
  write_file(t / "file", "x");
  auto r = Identity::load_or_create(t / "file" / "conf");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "creating agent directory " + (t / "file" / "conf").string());
}

TEST(Identity, PublicKeysAreCheckedAgainstTheirNodeId) {
  struct Case {
    std::string text;
    std::string error;
  };
  std::string upper = kPublicHex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The errors show the order of the checks. 63 digits fail as hex before length counts, 62 decode
  // to 31 bytes, and the empty text decodes to none. A point off the curve is reported before any
  // mismatch, and the other machine's key passes everything but the final comparison with the id.
  const Case cases[] = {
      {kPublicHex, "ok"},
      {upper, "ok"},
      {std::string(kPublicHex).substr(0, 63), "public key is not hex"},
      {std::string(kPublicHex).substr(0, 62), "public key is not 32 bytes"},
      {std::string(kPublicHex) + "00", "public key is not 32 bytes"},
      {"zz" + std::string(kPublicHex).substr(2), "public key is not hex"},
      {"", "public key is not 32 bytes"},
      {"02" + std::string(62, '0'), "public key is not on the curve"},
      {kOtherPublicHex, "public key does not match the fingerprint it claims"},
  };
  for (const Case& c : cases) {
    auto r = identity::verify_key_matches(node(kNodeIdHex), c.text);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.error) << c.text;
  }
  auto not_hex = identity::verify_key_matches(node(kNodeIdHex), std::string(kPublicHex).substr(0, 63));
  ASSERT_FALSE(not_hex.ok());
  EXPECT_EQ(not_hex.error().alternate(), "public key is not hex: odd number of digits");
}

TEST(IdentityDeathTest, NoEntropyStopsTheProcess) {
  if (testsupport::kAuditArch == 0) GTEST_SKIP() << "no seccomp filter for this architecture";
  // This style runs the test binary afresh for the child instead of continuing from a fork, which
  // matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, so the filter denying getrandom never reaches the other
  // tests. If it cannot be installed, the abort dies without the expected text and the test fails.
  // Error 38 is ENOSYS on Linux.
  EXPECT_DEATH(
      {
        if (!testsupport::deny_getrandom()) std::abort();
        (void)Identity::generate();
      },
      "the OS must be able to supply 32 bytes of entropy: .*os error 38");
}

}  // namespace
