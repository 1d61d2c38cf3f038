// The exchange against python-spake2's SPAKE2_Symmetric (Debian's python3-spake2, through
// /usr/bin/python3): the same password and identity must give the same key on both sides.

#include "agent/pairing/spake2.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/identity/hex.hpp"
#include "agent/pairing/exchange.hpp"
#include "base/text.hpp"
#include "core/io/process.hpp"

namespace {

using pairing::spake2::Fault;
using pairing::spake2::Key;
using pairing::spake2::Message;
using pairing::spake2::Symmetric;

// Runs one side of a symmetric SPAKE2 exchange in C++ and the other in a Python child process,
// then compares what they derive. A test starts its own side first, because run_library needs that
// message to finish the library's side; the library's message then comes back for the C++ side to
// finish with. Keys, messages and points are compared as lowercase hex, the form the script
// prints. The refusal tests at the end need no Python.
constexpr const char* kPython = "/usr/bin/python3";

// Starts the library's side with the given entropy, finishes it with our message, and
// prints its message, its secret scalar and its key (or the name of what it raised).
constexpr const char* kLibrarySide = R"(
import sys
from binascii import unhexlify
from spake2 import SPAKE2_Symmetric
from spake2.parameters.ed25519 import ParamsEd25519 as P
pw, ident, ent, other = [unhexlify(a) for a in sys.argv[1:5]]
s = SPAKE2_Symmetric(pw, idSymmetric=ident, entropy_f=lambda n: ent[:n])
print(s.start().hex())
print(P.group.scalar_to_bytes(s.xy_scalar).hex())
try:
    print(s.finish(other).hex())
except Exception as e:
    print(type(e).__name__)
print(P.S.to_bytes().hex())
)";

std::string hex(std::span<const std::uint8_t> b) { return base::text::hex_lower(b); }
std::string hex(std::string_view s) { return hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::vector<std::uint8_t> unhex(std::string_view s) { return identity::hex::decode(s).value(); }

// Holds the script's four output lines in the order it prints them. If the library refuses our
// message, `key` is an exception's type name, so a length other than 64 reveals it.
struct LibrarySide {
  std::string message, scalar, key, s_point;
};

// Inputs travel as hex so that any byte survives the command line. With -c, Python keeps "-c"
// itself in sys.argv[0], so the four values land in sys.argv[1:5].
LibrarySide run_library(std::string_view password, std::string_view identity, std::string_view entropy_hex,
                        std::span<const std::uint8_t> ours) {
  io::process::StdProcessRunner runner;
  auto out =
      runner.run({kPython, "-c", kLibrarySide, hex(password), hex(identity), std::string(entropy_hex), hex(ours)});
  EXPECT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->code, 0) << out->stderr;
  std::vector<std::string> lines;
  std::string_view rest = out->stdout;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
  }
  EXPECT_EQ(lines.size(), 4u) << out->stdout << out->stderr;
  // A wrong line count has only been recorded as a failure by now; padding to four keeps the
  // indexing below in range.
  lines.resize(4);
  return {lines[0], lines[1], lines[2], lines[3]};
}

// Decodes to 64 bytes, 32 of 0x33 and 32 of 0xcc. Being fixed, it makes the library pick the same
// scalar on each run.
const std::string kEntropy = std::string(64, '3') + std::string(64, 'c');

class LibraryInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/lib/python3/dist-packages/spake2")) GTEST_SKIP() << "python3-spake2 missing";
  }
};

// Unequal passwords do not make finish fail: 04718293 against 04718294 still leaves both sides
// with a key, and only the keys differ. The length check matters for that case, since an exception
// name would also differ from our key and pass for a proper mismatch.
TEST_F(LibraryInterop, SamePasswordAndIdentityGiveTheSameKeyBothWays) {
  const std::string identity = std::string(64, 'a') + ":" + std::string(64, 'b');
  struct Case {
    std::string ours, theirs;
    bool same;
  };
  for (const Case& c : std::vector<Case>{{"04718293", "04718293", true},
                                         {"00000000", "00000000", true},
                                         {"04718293", "04718294", false}}) {
    Message mine;
    Symmetric s = Symmetric::start(bytes(c.ours), bytes(identity), mine);
    LibrarySide lib = run_library(c.theirs, identity, kEntropy, mine);
    Key key;
    ASSERT_TRUE(s.finish(unhex(lib.message), key).ok());
    EXPECT_EQ(lib.key == hex(key.data), c.same) << c.ours << " / " << c.theirs;
    EXPECT_EQ(lib.key.size(), 64u) << lib.key;  // the library accepted our message
  }
}

// The first message exists only so that the library can finish and print its scalar; start_with
// then repeats the start from that scalar. With password, identity and scalar all equal, the two
// messages must match byte for byte.
TEST_F(LibraryInterop, MessagesMatchTheLibraryForTheSameSecretScalar) {
  // Proves the password scalar and the blinding point are the library's, not merely
  // self-consistent.
  const std::string identity = "x:y";
  Message mine;
  Symmetric::start(bytes("12345678"), bytes(identity), mine);
  LibrarySide lib = run_library("12345678", identity, kEntropy, mine);
  EXPECT_EQ(lib.s_point, hex(pairing::spake2::blinding_point()));
  auto scalar = unhex(lib.scalar);
  Message same;
  Symmetric::start_with(bytes("12345678"), bytes(identity), std::span<const std::uint8_t, 32>(scalar.data(), 32), same);
  EXPECT_EQ(hex(same), lib.message);
}

// The ids tell orderings apart: a is 31 zero bytes then ff, b is 01 then 31 zero bytes. Compared
// from the first byte a leads, since 00 < 01; compared from the last, b would. Without one agreed
// order, equal codes would give unequal keys.
TEST_F(LibraryInterop, ExchangeIdentitiesAgreeWithTheLibraryWhicheverSideStarts) {
  auto a = fleet::NodeId::parse(std::string(62, '0') + "ff").value();
  auto b = fleet::NodeId::parse("01" + std::string(62, '0')).value();
  EXPECT_EQ(pairing::spake_identity(a, b), pairing::spake_identity(b, a));
  EXPECT_EQ(pairing::spake_identity(a, b), a.to_string() + ":" + b.to_string());
  for (bool swap : {false, true}) {
    auto [ex, msg] = pairing::Exchange::start("55554444", swap ? b : a, swap ? a : b, {});
    LibrarySide lib = run_library("55554444", pairing::spake_identity(a, b), kEntropy, msg);
    auto c = pairing::Exchange::finish(std::move(ex), unhex(lib.message));
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(lib.key.size(), 64u) << lib.key;
  }
}

// One Symmetric judges every case, so a refused message must leave it able to judge the next. The
// expected form is 33 bytes: 0x53, then a 32-byte element.
TEST(Spake2Messages, MalformedMessagesAreRefusedByName) {
  Message mine;
  Symmetric s = Symmetric::start(bytes("11112222"), bytes("id"), mine);
  auto with_element = [](std::string_view element_hex, std::uint8_t side = 0x53) {
    std::vector<std::uint8_t> m{side};
    auto e = unhex(element_hex);
    m.insert(m.end(), e.begin(), e.end());
    return m;
  };
  std::vector<std::uint8_t> peer_valid(mine.begin(), mine.end());
  struct Case {
    std::vector<std::uint8_t> message;
    Fault fault;
  };
  // The 'A' and 'B' rows carry our own valid element, so the side byte alone is wrong, and BadSide
  // must be reported rather than ReflectedMessage.
  std::vector<Case> cases = {
      {std::vector<std::uint8_t>(32, 0x53), Fault::WrongLength},
      {std::vector<std::uint8_t>(34, 0x53), Fault::WrongLength},
      {{}, Fault::WrongLength},
      {with_element(hex(std::span(mine).subspan(1)), 'A'), Fault::BadSide},
      {with_element(hex(std::span(mine).subspan(1)), 'B'), Fault::BadSide},
      // y = 2 has no x on the curve.
      {with_element("02" + std::string(62, '0')), Fault::CorruptMessage},
      // y ≥ p is not a canonical encoding.
      {with_element(std::string(62, 'f') + "7f"), Fault::CorruptMessage},
      // The neutral element and points of order 2, 4 and 8.
      {with_element("01" + std::string(62, '0')), Fault::CorruptMessage},
      {with_element("ec" + std::string(60, 'f') + "7f"), Fault::CorruptMessage},
      {with_element(std::string(64, '0')), Fault::CorruptMessage},
      {with_element("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"), Fault::CorruptMessage},
      {peer_valid, Fault::ReflectedMessage},
  };
  for (const Case& c : cases) {
    Key key;
    auto r = s.finish(c.message, key);
    ASSERT_FALSE(r.ok()) << hex(c.message);
    EXPECT_EQ(r.error(), c.fault) << hex(c.message);
  }
}

// Dropping the last byte gives the length fault of the table above, here checked as the text a
// caller of Exchange sees.
TEST(Spake2Messages, ExchangeNamesTheFaultInItsError) {
  auto id = fleet::NodeId::parse(std::string(64, '1')).value();
  auto [ex, msg] = pairing::Exchange::start("11112222", id, id, {});
  std::vector<std::uint8_t> short_msg(msg.begin(), msg.end() - 1);
  auto r = pairing::Exchange::finish(std::move(ex), short_msg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "pairing message was malformed: WrongLength");
}

}  // namespace
