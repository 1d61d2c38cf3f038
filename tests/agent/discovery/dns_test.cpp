// The DNS message codec: round trips, compression, and packets built to hurt.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/discovery/dns.hpp"

namespace dns = discovery::dns;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A header with the given counts, then `rest`.
Bytes packet(std::uint16_t qd, std::uint16_t an, Bytes rest, std::uint16_t flags = 0x8400) {
  Bytes p = {0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags), 0,
             static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an), 0, 0, 0, 0};
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

dns::Record rec(const char* name, std::uint16_t type, dns::RData data, bool flush = false, std::uint32_t ttl = 120) {
  dns::Record r;
  r.name = dns::Name::parse(name);
  r.type = type;
  r.cache_flush = flush;
  r.ttl = ttl;
  r.data = std::move(data);
  return r;
}

}  // namespace

TEST(Dns, RoundTripsEveryRecordKind) {
  dns::Message m;
  m.id = 0x1234;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.questions.push_back({dns::Name::parse("_corvanectl._tcp.local."), dns::type::PTR, dns::kClassIn, true});
  dns::Name instance = dns::Name::parse("_corvanectl._tcp.local").prepend("odd.label with space");
  m.answers = {
      rec("_corvanectl._tcp.local.", dns::type::PTR, dns::Ptr{instance}),
      rec("x._corvanectl._tcp.local.", dns::type::SRV, dns::Srv{1, 2, 34334, dns::Name::parse("corvane-ab.local.")}, true),
      rec("x._corvanectl._tcp.local.", dns::type::TXT, dns::Txt{{"id=ab", "cl=1", "", std::string(255, 'g')}}, true),
  };
  m.additionals = {
      rec("corvane-ab.local.", dns::type::A, dns::V4{10, 0, 0, 1}, true),
      rec("corvane-ab.local.", dns::type::AAAA, dns::V6{0xfe, 0x80, 15, 1}, true, 0),
      rec("corvane-ab.local.", dns::type::NSEC, dns::Opaque{{0xc0, 0x0c, 0, 1, 0x40}}),
  };
  auto bytes = dns::encode(m);
  ASSERT_TRUE(bytes.ok()) << bytes.error().alternate();
  auto back = dns::decode(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().alternate();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(std::get<dns::Ptr>(back->answers[0].data).target.labels.front(), "odd.label with space");

  // The repeated suffixes are written once: "local" appears a single time in the packet.
  std::string text(bytes->begin(), bytes->end());
  EXPECT_EQ(text.find("local"), text.rfind("local"));
  EXPECT_EQ(dns::Name::parse("A.Local") , dns::Name::parse("a.local."));
  EXPECT_EQ(instance.text(), "odd\\.label with space._corvanectl._tcp.local.");
}

TEST(Dns, EncodingRefusesWhatTheWireCannotCarry) {
  struct Case {
    const char* what;
    dns::Message m;
  };
  dns::Message long_label, long_name, long_txt, too_big;
  long_label.questions.push_back({dns::Name{{std::string(64, 'a')}}, dns::type::A});
  long_name.questions.push_back({dns::Name{std::vector<std::string>(5, std::string(60, 'b'))}, dns::type::A});
  long_txt.answers.push_back(rec("t.local", dns::type::TXT, dns::Txt{{std::string(256, 't')}}));
  for (int i = 0; i < 40; ++i)
    too_big.answers.push_back(rec("t.local", dns::type::TXT, dns::Txt{{std::string(250, static_cast<char>('a' + i % 26))}}));
  for (const Case& c : {Case{"label", long_label}, Case{"name", long_name}, Case{"txt", long_txt}, Case{"size", too_big}})
    EXPECT_FALSE(dns::encode(c.m).ok()) << c.what;
}

TEST(Dns, DecodesCompressionPointers) {
  // Question "a.local", answer PTR whose name points at the question's "local" and whose
  // target is "b" followed by a pointer to the question's name.
  Bytes p = packet(1, 1,
                   {1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1,  // question at 12
                    0xc0, 14, 0, 12, 0x80, 1, 0, 0, 0, 10, 0, 4, 1, 'b', 0xc0, 12});
  auto m = dns::decode(p);
  ASSERT_TRUE(m.ok()) << m.error().alternate();
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, dns::Name::parse("local"));
  EXPECT_TRUE(m->answers[0].cache_flush);
  EXPECT_EQ(std::get<dns::Ptr>(m->answers[0].data).target, dns::Name::parse("b.a.local"));
}

TEST(Dns, EmptyTxtReadsAsOneEmptyString) {
  // Written as a single zero byte, and also accepted without any data.
  for (Bytes rdata : {Bytes{}, Bytes{0}}) {
    Bytes rest = {0, 0, 16, 0, 1, 0, 0, 0, 10, 0, static_cast<std::uint8_t>(rdata.size())};
    rest.insert(rest.end(), rdata.begin(), rdata.end());
    auto m = dns::decode(packet(0, 1, rest));
    ASSERT_TRUE(m.ok()) << m.error().alternate();
    EXPECT_EQ(std::get<dns::Txt>(m->answers[0].data).strings, std::vector<std::string>{""});
    auto again = dns::encode(*m);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(dns::decode(*again)->answers, m->answers);
  }
}

TEST(Dns, ReadsPacketsUpToItsLimits) {
  // Exactly the entries allowed, and names within the steps: a 126-label name takes 127,
  // and each of the six pointers to it 128.
  Bytes roots;
  for (std::size_t i = 0; i < dns::kMaxEntries; ++i) roots.insert(roots.end(), {0, 0, 1, 0, 1});
  EXPECT_TRUE(dns::decode(packet(dns::kMaxEntries, 0, roots)).ok());
  Bytes long_names;
  for (int i = 0; i < 126; ++i) long_names.insert(long_names.end(), {1, 'a'});
  long_names.insert(long_names.end(), {0, 0, 1, 0, 1});
  for (int i = 0; i < 6; ++i) long_names.insert(long_names.end(), {0xc0, 12, 0, 1, 0, 1});
  auto m = dns::decode(packet(7, 0, long_names));
  ASSERT_TRUE(m.ok()) << m.error().alternate();
  EXPECT_EQ(m->questions.back().name.labels.size(), 126u);
}

TEST(Dns, EncodesOnlyWhatItsReaderTakes) {
  // Questions of one seven-label name, spelled out every time: 128 of them read in 1024 steps,
  // the most a packet may take. Compressed, every name after the first adds a pointer: 113
  // take 8 + 112 * 9 = 1016 steps, 114 would take 1025, which decode refuses.
  auto spelled = [](std::uint16_t count) {
    Bytes rest;
    for (std::uint16_t q = 0; q < count; ++q) {
      for (char c : std::string("abcdefg")) rest.insert(rest.end(), {1, static_cast<std::uint8_t>(c)});
      rest.insert(rest.end(), {0, 0, 1, 0, 1});
    }
    return packet(count, 0, rest);
  };
  auto all = dns::decode(spelled(dns::kMaxEntries));
  ASSERT_TRUE(all.ok()) << all.error().alternate();
  auto refused = dns::encode(*all);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "the packet's names would take more than 1024 steps to read");
  for (auto [count, fits] : {std::pair{113, true}, std::pair{114, false}}) {
    auto m = dns::decode(spelled(static_cast<std::uint16_t>(count)));
    ASSERT_TRUE(m.ok()) << m.error().alternate();
    auto bytes = dns::encode(*m);
    ASSERT_EQ(bytes.ok(), fits) << count;
    if (!fits) continue;
    auto back = dns::decode(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().alternate();
    EXPECT_EQ(*back, *m);
  }
}

TEST(Dns, EncodesOnlyWhatItsReaderTakesWhenPointersLeadToPointers) {
  // Question k names k labels, "a<k>" (two digits) in front of the name before it: compressed, it is its
  // one new label and a pointer to the name before, which ends in a pointer in turn. Its
  // reader takes its k labels, k - 1 pointers and the end: 2k steps, 31 * 32 = 992 for the
  // 31 of them. Sixteen one-label names spelled out take two steps each, reaching 1024, the
  // most a packet may take; a two-label one in place of the last takes the packet to 1025.
  auto message = [](bool over) {
    dns::Message m;
    dns::Name chain;
    for (int k = 1; k <= 31; ++k) {
      chain.labels.insert(chain.labels.begin(), fmt::format("a{:02}", k));
      m.questions.push_back({chain, dns::type::PTR});
    }
    for (int i = 0; i < 16; ++i) {
      dns::Name plain{{"b" + std::to_string(i)}};
      if (over && i == 15) plain.labels.push_back("c");
      m.questions.push_back({plain, dns::type::PTR});
    }
    return m;
  };
  for (const bool over : {false, true}) {
    SCOPED_TRACE(over ? "1025 steps" : "1024 steps");
    const dns::Message m = message(over);
    auto bytes = dns::encode(m);
    if (over) {
      ASSERT_FALSE(bytes.ok()) << "encoded; its reader says: " << [&] {
        auto read = dns::decode(*bytes);
        return read ? std::string("fine") : read.error().alternate();
      }();
      EXPECT_EQ(bytes.error().message(), "the packet's names would take more than 1024 steps to read");
      continue;
    }
    ASSERT_TRUE(bytes.ok()) << bytes.error().alternate();
    auto back = dns::decode(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().alternate();
    EXPECT_EQ(*back, m);
    // Written compressed, as counted: "a01" is spelled once, where the first name holds it.
    const std::string text(bytes->begin(), bytes->end());
    EXPECT_EQ(text.find("a01"), text.rfind("a01"));
  }
}

TEST(Dns, RefusesHostilePackets) {
  Bytes huge = packet(1, 0, Bytes(dns::kMaxPacket, 0));
  // Questions whose names each add a label in front of the one before, through a pointer:
  // every pointer is legal, but the names outgrow 255 bytes.
  Bytes chain;
  std::size_t prev = 12;
  for (int i = 0; i < 200; ++i) {
    std::size_t here = 12 + chain.size();
    chain.insert(chain.end(), {2, 'x', 'y'});
    if (i == 0) chain.push_back(0);
    else chain.insert(chain.end(), {static_cast<std::uint8_t>(0xc0 | prev >> 8), static_cast<std::uint8_t>(prev)});
    chain.insert(chain.end(), {0, 1, 0, 1});
    prev = here;
  }
  Bytes deep_chain = packet(200, 0, chain);
  // Legal names, but more of them than a packet may hold, or too costly to read together:
  // a 126-label name, then eight names that are each a pointer to it.
  Bytes roots;
  for (std::size_t i = 0; i <= dns::kMaxEntries; ++i) roots.insert(roots.end(), {0, 0, 1, 0, 1});
  Bytes long_names;
  for (int i = 0; i < 126; ++i) long_names.insert(long_names.end(), {1, 'a'});
  long_names.insert(long_names.end(), {0, 0, 1, 0, 1});
  for (int i = 0; i < 8; ++i) long_names.insert(long_names.end(), {0xc0, 12, 0, 1, 0, 1});
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"short header", {0, 1, 2}},
      {"question missing", packet(1, 0, {})},
      {"name runs off the end", packet(1, 0, {5, 'a', 'b'})},
      {"pointer to itself", packet(1, 0, {0xc0, 12, 0, 1, 0, 1})},
      {"pointer forwards", packet(1, 0, {0xc0, 14, 0, 0, 1, 'a', 0, 0, 1, 0, 1})},
      {"a label and a pointer back to it", packet(1, 0, {1, 'a', 0xc0, 12, 0, 1, 0, 1})},
      {"pointer cut in half", packet(1, 0, {0xc0})},
      {"reserved label type", packet(1, 0, {0x40, 0, 0, 1, 0, 1})},
      {"label past the end", packet(1, 0, {63, 'a'})},
      {"name over 255 bytes", packet(1, 0, [] {
         Bytes b;
         for (int i = 0; i < 5; ++i) {
           b.push_back(60);
           b.insert(b.end(), 60, 'n');
         }
         b.insert(b.end(), {0, 0, 1, 0, 1});
         return b;
       }())},
      {"deep pointer chain", deep_chain},
      {"pointer to a pointer", packet(3, 0, {1, 'a', 0, 0, 1, 0, 1, 0xc0, 12, 0, 1, 0, 1, 0xc0, 19, 0, 1, 0, 1})},
      {"more entries than a packet may hold", packet(dns::kMaxEntries + 1, 0, roots)},
      {"names too costly to read together", packet(9, 0, long_names)},
      {"counts beyond the packet", packet(0xff, 0xff, {0, 0, 1, 0, 1})},
      {"record data past the end", packet(0, 1, {0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 200, 1, 2, 3, 4})},
      {"address of the wrong size", packet(0, 1, {0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 3, 1, 2, 3})},
      {"SRV shorter than its fields", packet(0, 1, {0, 0, 33, 0, 1, 0, 0, 0, 10, 0, 2, 0, 1})},
      {"PTR name longer than its data", packet(0, 1, {0, 0, 12, 0, 1, 0, 0, 0, 10, 0, 1, 1, 'a', 0})},
      {"TXT string past its record", packet(0, 1, {0, 0, 16, 0, 1, 0, 0, 0, 10, 0, 2, 5, 'a', 0, 0})},
      {"oversize", huge},
  };
  for (const Case& c : cases) EXPECT_FALSE(dns::decode(c.bytes).ok()) << c.what;
}
