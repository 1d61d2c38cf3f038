// A service's records, the answers given from them, and what a browser makes of answers.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/discovery/mdns.hpp"
#include "agent/discovery/mdns/cache.hpp"
#include "agent/discovery/mdns/pacing.hpp"
#include "agent/discovery/mdns/records.hpp"

namespace dns = discovery::dns;
namespace mdns = discovery::mdns;
using boost::asio::ip::make_address;

namespace {

mdns::Service service() {
  auto s = mdns::build_service("corvane-0123456789abcdef", "_corvanectl._tcp.local.", "corvane-0123456789abcdef.local.",
                               34334, {make_address("10.0.0.2"), make_address("fe80::2")},
                               {{"id", "ab"}, {"name", "box"}, {"cl", "1"}, {"gpu", ""}});
  EXPECT_TRUE(s.ok());
  return *s;
}

dns::Message query(const char* name, std::uint16_t type) {
  dns::Message q;
  q.id = 77;
  q.questions.push_back({dns::Name::parse(name), type});
  return q;
}

std::vector<std::uint16_t> types(const std::vector<dns::Record>& rs) {
  std::vector<std::uint16_t> out;
  for (const auto& r : rs) out.push_back(r.type);
  return out;
}

}  // namespace

TEST(MdnsRecords, RefusesWhatCannotBeCarried) {
  struct Case {
    const char* what;
    std::string instance;
    discovery::TxtPairs txt;
  };
  const Case cases[] = {
      {"instance over 63 bytes", std::string(64, 'i'), {}},
      {"empty instance", "", {}},
      {"key with =", "x", {{"a=b", "c"}}},
      {"empty key", "x", {{"", "c"}}},
      {"entry over 255 bytes", "x", {{"name", std::string(251, 'n')}}},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(mdns::build_service(c.instance, "_corvanectl._tcp.local.", "h.local.", 1, {}, c.txt).ok()) << c.what;
}

TEST(MdnsRecords, AnswersQueries) {
  std::vector<mdns::Service> services = {service()};
  using namespace dns::type;

  auto browse = mdns::answer(query("_CORVANECTL._tcp.local.", PTR), services, false);
  ASSERT_TRUE(browse);
  EXPECT_EQ(types(browse->answers), (std::vector<std::uint16_t>{PTR}));
  EXPECT_EQ(types(browse->additionals), (std::vector<std::uint16_t>{SRV, TXT, A, AAAA}));
  EXPECT_EQ(browse->id, 0);
  EXPECT_TRUE(browse->questions.empty());
  EXPECT_EQ(std::get<dns::Txt>(browse->additionals[1].data).strings,
            (std::vector<std::string>{"id=ab", "name=box", "cl=1", "gpu="}));

  auto host = mdns::answer(query("corvane-0123456789abcdef.local.", ANY), services, false);
  ASSERT_TRUE(host);
  EXPECT_EQ(types(host->answers), (std::vector<std::uint16_t>{A, AAAA}));
  EXPECT_TRUE(host->answers[0].cache_flush);

  auto legacy = mdns::answer(query("corvane-0123456789abcdef._corvanectl._tcp.local.", SRV), services, true);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->id, 77);
  EXPECT_EQ(legacy->questions, query("corvane-0123456789abcdef._corvanectl._tcp.local.", SRV).questions);
  EXPECT_EQ(types(legacy->additionals), (std::vector<std::uint16_t>{A, AAAA}));
  for (const auto* section : {&legacy->answers, &legacy->additionals})
    for (const auto& r : *section) {
      EXPECT_LE(r.ttl, mdns::kLegacyTtl);
      EXPECT_FALSE(r.cache_flush);
    }

  EXPECT_FALSE(mdns::answer(query("_other._tcp.local.", PTR), services, false));
  EXPECT_FALSE(mdns::answer(query("corvane-0123456789abcdef.local.", TXT), services, false));
  EXPECT_FALSE(mdns::answer(*browse, services, false));  // a response is never answered

  // An answer the querier already holds with most of its lifetime is not repeated.
  auto known = query("_corvanectl._tcp.local.", PTR);
  known.answers.push_back(browse->answers[0]);
  EXPECT_FALSE(mdns::answer(known, services, false));
  known.answers[0].ttl = mdns::kOtherTtl / 2 - 1;
  EXPECT_TRUE(mdns::answer(known, services, false));
}

TEST(MdnsCache, ResolvesRefreshesAndForgets) {
  mdns::BrowseCache cache(dns::Name::parse("_corvanectl._tcp.local."));
  auto t0 = mdns::Clock::now();
  auto s = service();

  // A pointer alone resolves nothing and asks for the rest.
  dns::Message ptr_only = mdns::announcement(s, false);
  ptr_only.answers.resize(1);
  EXPECT_TRUE(cache.feed(ptr_only, t0).empty());
  EXPECT_EQ(cache.missing().size(), 2u);

  auto events = cache.feed(mdns::announcement(s, false), t0);
  ASSERT_EQ(events.size(), 1u);
  const auto& r = std::get<mdns::Resolved>(events[0]);
  EXPECT_EQ(r.instance, s.instance);
  EXPECT_EQ(r.port, 34334);
  EXPECT_EQ(r.addresses, s.addresses);
  ASSERT_EQ(r.txt.size(), 4u);
  EXPECT_EQ(r.txt[3], (std::pair<std::string, std::optional<std::string>>{"gpu", ""}));
  EXPECT_TRUE(cache.missing().empty());
  // A refreshed announcement resolves again.
  EXPECT_EQ(cache.feed(mdns::announcement(s, false), t0 + std::chrono::seconds(1)).size(), 1u);

  // The host records lapse first; the instance stays until its pointer does.
  EXPECT_TRUE(cache.expire(t0 + std::chrono::seconds(mdns::kHostTtl + 2)).empty());
  auto gone = cache.expire(t0 + std::chrono::seconds(mdns::kOtherTtl + 2));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(std::get<mdns::Removed>(gone[0]).instance, s.instance);

  cache.feed(mdns::announcement(s, false), t0);
  auto bye = cache.feed(mdns::announcement(s, true), t0);
  ASSERT_EQ(bye.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<mdns::Removed>(bye[0]));

  // Another type's instances and a flood of strangers stay out, or bounded.
  mdns::Service other = s;
  other.type = dns::Name::parse("_http._tcp.local.");
  other.instance = other.type.prepend("web");
  EXPECT_TRUE(cache.feed(mdns::announcement(other, false), t0).empty());
  dns::Message flood;
  flood.flags = dns::kFlagResponse;
  for (std::size_t i = 0; i < mdns::BrowseCache::kMaxInstances + 50; ++i) {
    dns::Record p = mdns::announcement(s, false).answers[0];
    p.data = dns::Ptr{s.type.prepend("n" + std::to_string(i))};
    flood.answers.push_back(std::move(p));
  }
  dns::Record misfit = flood.answers[0];
  misfit.data = dns::V4{1, 2, 3, 4};  // a pointer holding an address: skipped, not thrown on
  flood.answers.insert(flood.answers.begin(), misfit);
  cache.feed(flood, t0);
  // What is missing is asked for a packet's worth at a time.
  EXPECT_EQ(cache.missing().size(), mdns::BrowseCache::kMaxQuestions);
  EXPECT_TRUE(dns::encode(dns::Message{.questions = cache.missing()}).ok());
}

namespace {

constexpr std::uint32_t kForever = 0xffffffff;

// The whole announcement of an instance, on a host of its own unless one is named, every
// record claiming `ttl`.
dns::Message announced(const std::string& label, const std::string& id, std::uint32_t ttl = kForever,
                       std::string host = {}) {
  if (host.empty()) host = label + ".local.";
  auto s = mdns::build_service(label, "_corvanectl._tcp.local.", host, 34334, {make_address("10.1.2.3")},
                               {{"id", id}});
  EXPECT_TRUE(s.ok());
  auto m = mdns::announcement(*s, false);
  for (auto& r : m.answers) r.ttl = ttl;
  return m;
}

// The pointer alone: it resolves an instance only while the cache still holds the rest.
dns::Message pointer_of(const std::string& label) {
  auto m = announced(label, "x");
  m.answers.resize(1);
  return m;
}

std::size_t resolved(const std::vector<mdns::ServiceEvent>& events) {
  return std::count_if(events.begin(), events.end(), [](const auto& e) { return std::holds_alternative<mdns::Resolved>(e); });
}

}  // namespace

TEST(MdnsCache, AFullCacheOfLongLivedStrangersAdmitsNewcomersAndKeepsPinnedNodes) {
  mdns::BrowseCache cache(dns::Name::parse("_corvanectl._tcp.local."),
                          [](const dns::Name&, const dns::Name&, const std::vector<std::string>& txt) {
                            return std::find(txt.begin(), txt.end(), "id=pinned") != txt.end();
                          });
  auto t0 = mdns::Clock::now();
  // Probes come a retelling later: an instance heard again unchanged is told only then.
  const auto later = t0 + mdns::BrowseCache::kRetell;
  auto flood = [&](const std::string& tag) {
    for (std::size_t i = 0; i < mdns::BrowseCache::kMaxInstances + 88; ++i)
      cache.feed(announced(tag + std::to_string(i), "stranger"), t0);
  };
  flood("a");

  EXPECT_EQ(resolved(cache.feed(announced("newcomer", "stranger"), t0)), 1u) << "a newcomer was shut out";
  EXPECT_EQ(resolved(cache.feed(announced("pinned", "pinned"), t0)), 1u) << "a pinned node was shut out";
  EXPECT_EQ(resolved(cache.feed(pointer_of("newcomer"), later)), 1u);

  // A second flood pushes out the newcomer, heard of least recently, but not the pinned node.
  flood("b");
  EXPECT_EQ(resolved(cache.feed(pointer_of("newcomer"), later)), 0u);
  EXPECT_EQ(resolved(cache.feed(pointer_of("pinned"), later)), 1u) << "the flood pushed out a pinned node";
  EXPECT_EQ(resolved(cache.feed(pointer_of("b599"), later)), 1u) << "the latest stranger is held";
}

// What agents send one another reads within the limits a packet is held to: an
// announcement of a machine with many addresses, the answer to a browse, and a browse that
// asks for all it may.
TEST(MdnsRecords, WhatAgentsSendReadsWithinThePacketLimits) {
  std::vector<boost::asio::ip::address> many;
  for (int i = 1; i <= 60; ++i) many.push_back(make_address(fmt::format("10.0.{}.2", i)));
  for (int i = 1; i <= 60; ++i) many.push_back(make_address(fmt::format("fd00::{}", i)));
  auto s = mdns::build_service("corvane-0123456789abcdef", "_corvanectl._tcp.local.", "corvane-0123456789abcdef.local.",
                               34334, many, {{"id", std::string(64, 'a')}, {"name", "box"}, {"cl", "1"}, {"gpu", "GB10"}});
  ASSERT_TRUE(s.ok());
  mdns::BrowseCache cache(dns::Name::parse("_corvanectl._tcp.local."));
  for (int i = 0; i < 40; ++i) cache.feed(pointer_of(fmt::format("corvane-{:016x}", i)), mdns::Clock::now());
  dns::Message browse = cache.query(true);
  auto answered = mdns::answer(query("_corvanectl._tcp.local.", dns::type::PTR), {*s}, false);
  ASSERT_TRUE(answered);
  for (const dns::Message& m : {mdns::announcement(*s, false), *answered, browse}) {
    auto bytes = dns::encode(m);
    ASSERT_TRUE(bytes.ok());
    auto read = dns::decode(*bytes);
    EXPECT_TRUE(read.ok()) << read.error().alternate();
  }
}

TEST(MdnsCache, NoRecordOutlivesTheCeiling) {
  struct Case {
    std::uint32_t ttl;
    std::chrono::seconds gone_at;
  };
  const Case cases[] = {
      {kForever, mdns::BrowseCache::kMaxTtl},
      {mdns::kOtherTtl, mdns::BrowseCache::kMaxTtl},
      {60, std::chrono::seconds(60)},
  };
  for (const Case& c : cases) {
    mdns::BrowseCache cache(dns::Name::parse("_corvanectl._tcp.local."));
    auto t0 = mdns::Clock::now();
    ASSERT_EQ(resolved(cache.feed(announced("one", "x", c.ttl), t0)), 1u);
    EXPECT_TRUE(cache.expire(t0 + c.gone_at - std::chrono::seconds(1)).empty()) << c.ttl;
    auto gone = cache.expire(t0 + c.gone_at);
    ASSERT_EQ(gone.size(), 1u) << c.ttl;
    EXPECT_TRUE(std::holds_alternative<mdns::Removed>(gone[0]));
  }
}

namespace {

std::string in_upper_case(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const mdns::Resolved* only_resolved(const std::vector<mdns::ServiceEvent>& events) {
  return events.size() == 1 ? std::get_if<mdns::Resolved>(&events[0]) : nullptr;
}

}  // namespace

// A pinned node's place is its own instance: its TXT names the node, and its instance and
// host are the names that node advertises. Anything else naming the node is a stranger, so a
// flood of such cannot fill the places strangers may not take.
TEST(MdnsCache, OnlyAPinnedNodesOwnInstanceIsKeptAsPinned) {
  const std::string b_hex(64, 'b'), c_hex(64, 'c'), d_hex(64, 'd');
  const auto b = *fleet::NodeId::parse(b_hex), c = *fleet::NodeId::parse(c_hex), d = *fleet::NodeId::parse(d_hex);
  auto favoured = mdns::favour_pinned([&](const fleet::NodeId& id) { return id == b || id == c; });
  const std::string own = discovery::instance_name(b), host = discovery::host_name(b);
  struct Case {
    const char* what;
    std::string label, host, id;
    bool kept;
  };
  const Case cases[] = {
      {"the node's own", own, host, b_hex, true},
      {"its names in other case", in_upper_case(own), in_upper_case(host), b_hex, true},
      {"another instance on its host", "corvane-0000000000000001", host, b_hex, false},
      {"its instance on another host", own, "elsewhere.local.", b_hex, false},
      {"its names, the TXT naming another pinned node", own, host, c_hex, false},
      {"a node not pinned, on its own names", discovery::instance_name(d), discovery::host_name(d), d_hex, false},
  };
  for (const Case& k : cases) {
    mdns::BrowseCache cache(dns::Name::parse("_corvanectl._tcp.local."), favoured);
    const auto events = cache.feed(announced(k.label, k.id, kForever, k.host), mdns::Clock::now());
    const auto* r = only_resolved(events);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->favoured, k.kept) << k.what;
  }

  // A cache full of made-up instances naming B on B's host still admits B and a newcomer, and
  // the next flood pushes out the newcomer but not B.
  mdns::BrowseCache cache(dns::Name::parse("_corvanectl._tcp.local."), favoured);
  auto t0 = mdns::Clock::now();
  // Probes come a retelling later: an instance heard again unchanged is told only then.
  const auto later = t0 + mdns::BrowseCache::kRetell;
  auto flood = [&](const std::string& tag) {
    for (std::size_t i = 0; i < mdns::BrowseCache::kMaxInstances + 88; ++i)
      cache.feed(announced(tag + std::to_string(i), b_hex, kForever, host), t0);
  };
  flood("a");
  EXPECT_EQ(resolved(cache.feed(announced(own, b_hex, kForever, host), t0)), 1u) << "B was shut out";
  EXPECT_EQ(resolved(cache.feed(announced("newcomer", "stranger"), t0)), 1u) << "a newcomer was shut out";
  flood("b");
  EXPECT_EQ(resolved(cache.feed(pointer_of(own), later)), 1u) << "the flood pushed out B";
  EXPECT_EQ(resolved(cache.feed(pointer_of("newcomer"), later)), 0u);
}

// Anyone may name a node's host, and senders naming it each at an address of its own, more
// within a second than a host keeps addresses, must not leave a packet told without the
// address it names: the node's own announcement is told with its own address, where it is
// dialled, and not only with the senders'.
TEST(MdnsCache, AnAddressAPacketNamesIsToldHoweverManyOthersNamedItsHostJustBefore) {
  const std::string hex(64, 'b');
  const auto b = *fleet::NodeId::parse(hex);
  const std::string own = discovery::instance_name(b), host = discovery::host_name(b);
  mdns::BrowseCache cache(dns::Name::parse("_corvanectl._tcp.local."),
                          mdns::favour_pinned([&](const fleet::NodeId& id) { return id == b; }));
  auto naming = [&](const boost::asio::ip::address& at) {
    auto s = mdns::build_service(own, "_corvanectl._tcp.local.", host, 34334, {at}, {{"id", hex}});
    EXPECT_TRUE(s.ok());
    return mdns::announcement(*s, false);
  };
  auto told_with_its_own = [&](const boost::asio::ip::address& from, mdns::Clock::time_point at) {
    const auto events = cache.feed(naming(from), at, from);
    const auto* r = only_resolved(events);
    return r && r->source == from && r->addresses.size() <= mdns::BrowseCache::kMaxAddressesPerHost &&
           std::find(r->addresses.begin(), r->addresses.end(), from) != r->addresses.end();
  };
  // 50 senders take turns, 100 packets a second among them, for 3 s.
  const std::size_t senders = mdns::BrowseCache::kMaxAddressesPerHost + 18;
  auto t = mdns::Clock::now();
  for (std::size_t i = 0; i < 300; ++i, t += std::chrono::milliseconds(10)) {
    const auto from = make_address(fmt::format("10.0.1.{}", 1 + i % senders));
    ASSERT_TRUE(told_with_its_own(from, t)) << from.to_string() << ", packet " << i;
  }
  EXPECT_TRUE(told_with_its_own(make_address("10.0.0.4"), t)) << "the node's own, told at the senders' addresses";
}

TEST(MdnsCache, AnInstanceHeardAgainByItsPointerAloneIsNotTheOneAFullCacheEvicts) {
  mdns::BrowseCache cache(dns::Name::parse("_corvanectl._tcp.local."));
  auto t0 = mdns::Clock::now();
  // Probes come a retelling later: an instance heard again unchanged is told only then.
  const auto later = t0 + mdns::BrowseCache::kRetell;
  // All on one host, so that only the instances compete for room.
  for (std::size_t i = 0; i < mdns::BrowseCache::kMaxInstances; ++i)
    cache.feed(announced(fmt::format("i{}", i), "x", kForever, "shared.local."), t0);
  cache.feed(pointer_of("i0"), t0);  // the oldest, heard again
  ASSERT_EQ(resolved(cache.feed(announced("newcomer", "x", kForever, "shared.local."), t0)), 1u);
  EXPECT_EQ(resolved(cache.feed(pointer_of("i0"), later)), 1u) << "refreshed by its pointer, yet evicted";
  EXPECT_EQ(resolved(cache.feed(pointer_of("i1"), later)), 0u) << "the least recently heard was kept";
}

// A browse query fits one packet whatever is missing: the periodic one is the pointer
// question and as many of the missing records as leave it at the bound.
TEST(MdnsCache, AQueryCarriesAtMostTheBoundsQuestions) {
  struct Case {
    const char* what;
    int pointers_only;  // each lacks its service and text records: two questions
    int text_missing;   // each lacks its text record only
    std::size_t periodic, followup;
  };
  const Case cases[] = {
      {"fewer missing than the bound", 3, 0, 7, 6},
      {"as many missing as the bound", 8, 0, 16, 16},
      {"seventeen missing", 8, 1, 16, 16},
      {"eighteen missing", 9, 0, 16, 16},
      {"nineteen missing", 9, 1, 16, 16},
  };
  for (const Case& c : cases) {
    mdns::BrowseCache cache(dns::Name::parse("_corvanectl._tcp.local."));
    auto t0 = mdns::Clock::now();
    for (int i = 0; i < c.text_missing; ++i) {
      auto m = announced(fmt::format("t{}", i), "x");
      std::erase_if(m.answers, [](const dns::Record& r) { return r.type == dns::type::TXT; });
      cache.feed(m, t0);
    }
    for (int i = 0; i < c.pointers_only; ++i) cache.feed(pointer_of(fmt::format("p{}", i)), t0);
    auto periodic = cache.query(true), followup = cache.query(false);
    EXPECT_EQ(periodic.questions.size(), c.periodic) << c.what;
    EXPECT_EQ(followup.questions.size(), c.followup) << c.what;
    ASSERT_FALSE(periodic.questions.empty());
    EXPECT_EQ(periodic.questions[0].type, dns::type::PTR) << c.what;
    EXPECT_EQ(periodic.questions[0].name, dns::Name::parse("_corvanectl._tcp.local.")) << c.what;
  }
}

TEST(MdnsPacing, ARecordMulticastWithinASecondIsNotMulticastOnThatInterfaceAgain) {
  using std::chrono::milliseconds;
  const std::vector<mdns::Service> services = {service()};
  auto reply = [&] { return *mdns::answer(query("_corvanectl._tcp.local.", dns::type::PTR), services, false); };
  mdns::MulticastPacing pacing;
  auto t0 = mdns::Clock::now();
  pacing.sent(1, mdns::announcement(services[0], false), t0);

  auto m = reply();
  EXPECT_FALSE(pacing.admit(1, m, t0 + milliseconds(999))) << "answered again within the second";
  m = reply();
  EXPECT_TRUE(pacing.admit(2, m, t0 + milliseconds(500))) << "another interface did not hear it";
  m = reply();
  ASSERT_TRUE(pacing.admit(1, m, t0 + milliseconds(1000)));
  EXPECT_EQ(m, reply()) << "nothing was due to be left out";

  // Only what went out lately is left out: the service record, multicast again meanwhile,
  // is dropped from the additional records of the next reply; the rest goes.
  dns::Message srv = mdns::announcement(services[0], false);
  std::erase_if(srv.answers, [](const dns::Record& r) { return r.type != dns::type::SRV; });
  pacing.sent(1, srv, t0 + milliseconds(1200));
  m = reply();
  ASSERT_TRUE(pacing.admit(1, m, t0 + milliseconds(2100)));
  EXPECT_EQ(types(m.answers), std::vector<std::uint16_t>{dns::type::PTR});
  auto expected = reply().additionals;
  std::erase_if(expected, [](const dns::Record& r) { return r.type == dns::type::SRV; });
  EXPECT_EQ(m.additionals, expected);
  // A reply the pacing turned away counts as nothing sent.
  m = reply();
  EXPECT_FALSE(pacing.admit(1, m, t0 + milliseconds(2200)));
  m = reply();
  EXPECT_TRUE(pacing.admit(1, m, t0 + milliseconds(3100)));
}

// Where a query's answer goes: to its source only when that lies on the link it came in on,
// whatever the query's destination; a legacy asker elsewhere gets nothing, a multicast asker
// elsewhere the link's answer.
TEST(MdnsLink, AQueryIsAnsweredAtItsSourceOnlyOnTheLinkItCameIn) {
  using mdns::Route;
  const std::vector<mdns::Subnet> lan = {{0x0a4d0001, 0xffffff00}, {0xc0a80a05, 0xfffffffc}};  // /24, /30
  const std::vector<mdns::Subnet> lone = {{0x0a000005, 0xffffffff}};                             // a /32
  struct Case {
    const char* what;
    const std::vector<mdns::Subnet>* subnets;
    std::uint32_t source;
    bool legacy, unicast_asked;
    bool on_link;
    Route route;
  };
  const Case cases[] = {
      {"own address, asking for unicast", &lan, 0x0a4d0001, false, true, true, Route::unicast},
      {"another machine of the /24, legacy", &lan, 0x0a4d00fe, true, false, true, Route::unicast},
      {"within the second subnet", &lan, 0xc0a80a06, false, true, true, Route::unicast},
      {"just past the /30", &lan, 0xc0a80a08, true, false, false, Route::none},
      {"off the link, legacy", &lan, 0xc6336407, true, false, false, Route::none},
      {"off the link, asking for unicast", &lan, 0xc6336407, false, true, false, Route::multicast},
      {"off the link, asking for multicast", &lan, 0xc6336407, false, false, false, Route::multicast},
      {"on the link, asking for multicast", &lan, 0x0a4d0002, false, false, true, Route::multicast},
      {"the neighbouring /24", &lan, 0x0a4d0101, true, false, false, Route::none},
      {"a /32 holds only itself", &lone, 0x0a000005, true, false, true, Route::unicast},
      {"beside a /32", &lone, 0x0a000006, false, true, false, Route::multicast},
      {"an interface without addresses", nullptr, 0x0a4d0001, true, false, false, Route::none},
  };
  for (const Case& c : cases) {
    const std::vector<mdns::Subnet> none;
    const bool on = mdns::on_link(c.subnets ? *c.subnets : none, c.source);
    EXPECT_EQ(on, c.on_link) << c.what;
    EXPECT_EQ(mdns::route(c.legacy, c.unicast_asked, on), c.route) << c.what;
  }
}

// One requester gets a record once a second, as the link gets it by multicast; all of them
// together get `kPerSecond` answers a second; the least recently heard is forgotten first.
TEST(MdnsPacing, UnicastAnswersArePacedPerRequesterAndInTotal) {
  using std::chrono::milliseconds;
  using Verdict = mdns::UnicastPacing::Verdict;
  const std::vector<mdns::Service> services = {service()};
  auto browse = [&] { return *mdns::answer(query("_corvanectl._tcp.local.", dns::type::PTR), services, false); };
  auto srv = [&] {
    return *mdns::answer(query("corvane-0123456789abcdef._corvanectl._tcp.local.", dns::type::SRV), services, false);
  };
  mdns::UnicastPacing pacing;
  const auto t0 = mdns::Clock::now();
  auto admit = [&](unsigned iface, std::uint32_t source, dns::Message m, milliseconds at) {
    return pacing.admit(iface, source, m, t0 + at);
  };

  EXPECT_EQ(admit(1, 7, browse(), milliseconds(0)), Verdict::send);
  EXPECT_EQ(admit(1, 7, browse(), milliseconds(999)), Verdict::held);
  EXPECT_EQ(admit(1, 7, srv(), milliseconds(500)), Verdict::held) << "the service record came along";
  EXPECT_EQ(admit(2, 7, browse(), milliseconds(500)), Verdict::send) << "the same address on another link";
  EXPECT_EQ(admit(1, 8, browse(), milliseconds(500)), Verdict::send) << "another requester";
  auto again = browse();
  ASSERT_EQ(pacing.admit(1, 7, again, t0 + milliseconds(1000)), Verdict::send);
  EXPECT_EQ(again, browse()) << "nothing was due to be left out";

  // A second's worth of answers at once (7's just above among them): the next requester is
  // turned away, noted as having had nothing, and answered once an answer's share has passed.
  const auto per = mdns::UnicastPacing::kPerSecond;
  for (int i = 1; i < per; ++i) EXPECT_EQ(admit(1, 100 + i, browse(), milliseconds(1000)), Verdict::send) << i;
  EXPECT_EQ(admit(1, 99, browse(), milliseconds(1000)), Verdict::spent);
  EXPECT_EQ(admit(1, 99, browse(), milliseconds(1000 + 1000 / per)), Verdict::send);
  EXPECT_EQ(admit(1, 98, browse(), milliseconds(1000 + 1000 / per)), Verdict::spent);
  EXPECT_EQ(admit(1, 98, browse(), milliseconds(2500)), Verdict::send);

  // The least recently heard is forgotten first: 7, heard again while held, stays; 8 is
  // pushed out by a crowd of newcomers and, asking again, is answered as a stranger.
  pacing.clear();
  const milliseconds t(10000);
  EXPECT_EQ(admit(1, 7, browse(), t), Verdict::send);
  EXPECT_EQ(admit(1, 8, browse(), t), Verdict::send);
  EXPECT_EQ(admit(1, 7, browse(), t + milliseconds(100)), Verdict::held);
  for (std::uint32_t i = 0; i + 1 < mdns::UnicastPacing::kRequesters; ++i)
    (void)admit(1, 1000 + i, browse(), t + milliseconds(200));
  EXPECT_EQ(admit(1, 7, browse(), t + milliseconds(300)), Verdict::held) << "the requester heard lately was forgotten";
  EXPECT_EQ(admit(1, 8, browse(), t + milliseconds(300)), Verdict::send) << "the one heard least lately was kept";

  // What is published changed: every requester may have it at once; so may one whose
  // interface went.
  pacing.clear();
  EXPECT_EQ(admit(1, 7, browse(), t + milliseconds(2500)), Verdict::send);
  pacing.keep_only({2});
  EXPECT_EQ(admit(1, 7, browse(), t + milliseconds(2600)), Verdict::send);
}

// A response repeated by its sender within the second is dropped unread; one that differs in
// a byte or comes from another sender is read, as is the same one a second on; and what is
// remembered stays bounded, the first noted forgotten first.
TEST(MdnsRepeats, AResponseRepeatedWithinASecondIsDroppedAndAnythingElseRead) {
  using std::chrono::milliseconds;
  mdns::RepeatFilter filter;
  const std::vector<std::uint8_t> one{1, 2, 3, 4}, other{1, 2, 3, 5};
  const auto t0 = mdns::Clock::now();
  EXPECT_FALSE(filter.repeated(7, one, t0));
  EXPECT_TRUE(filter.repeated(7, one, t0 + milliseconds(999)));
  EXPECT_FALSE(filter.repeated(7, other, t0 + milliseconds(10))) << "a byte differs";
  EXPECT_FALSE(filter.repeated(8, one, t0 + milliseconds(10))) << "another sender";
  EXPECT_FALSE(filter.repeated(7, one, t0 + milliseconds(1000))) << "a second on";
  EXPECT_TRUE(filter.repeated(7, one, t0 + milliseconds(1999))) << "read again at 1000 ms";

  // The filter now holds three; as many new ones as it keeps push out the first noted.
  for (std::uint8_t i = 0; i < mdns::RepeatFilter::kKept; ++i)
    EXPECT_FALSE(filter.repeated(9, std::vector<std::uint8_t>{i}, t0 + milliseconds(1100)));
  EXPECT_FALSE(filter.repeated(7, one, t0 + milliseconds(1200))) << "forgotten, so read";
  EXPECT_TRUE(filter.repeated(9, std::vector<std::uint8_t>{mdns::RepeatFilter::kKept - 1}, t0 + milliseconds(1200)));
}

// A flood repeating one instance tells its reader of it once a second; whatever the reader
// would be told differently (another port, text or sender) is told at once.
TEST(MdnsCache, AnInstanceHeardAgainUnchangedIsToldAgainOnlyAfterARetelling) {
  mdns::BrowseCache cache(dns::Name::parse("_corvanectl._tcp.local."));
  auto t0 = mdns::Clock::now();
  const auto a = make_address("10.1.2.3"), b = make_address("10.1.2.4");
  ASSERT_EQ(resolved(cache.feed(announced("one", "x"), t0, a)), 1u);
  EXPECT_EQ(resolved(cache.feed(announced("one", "x"), t0, a)), 0u);
  EXPECT_EQ(resolved(cache.feed(announced("one", "x"), t0 + std::chrono::milliseconds(999), a)), 0u);
  EXPECT_EQ(resolved(cache.feed(announced("one", "x"), t0 + mdns::BrowseCache::kRetell, a)), 1u);
  auto moved = announced("one", "x");
  for (auto& r : moved.answers)
    if (auto* srv = std::get_if<dns::Srv>(&r.data)) srv->port = 40000;
  struct Case {
    const char* what;
    dns::Message message;
    std::optional<boost::asio::ip::address> from;
  } cases[] = {
      {"another port", moved, a},
      {"another text", announced("one", "y"), a},
      {"another sender", announced("one", "y"), b},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolved(cache.feed(c.message, t0 + mdns::BrowseCache::kRetell, c.from)), 1u) << c.what;
}

// Only a packet that leaves an instance lacking a record gives a follow-up query something
// to ask.
TEST(MdnsCache, OnlyAnInstanceLeftLackingARecordCallsForAFollowUp) {
  mdns::BrowseCache cache(dns::Name::parse("_corvanectl._tcp.local."));
  auto t0 = mdns::Clock::now();
  cache.feed(announced("whole", "x"), t0);
  EXPECT_FALSE(cache.lacking());
  cache.feed(pointer_of("half"), t0);
  EXPECT_TRUE(cache.lacking());
  EXPECT_FALSE(cache.missing().empty());
  cache.asked();
  EXPECT_FALSE(cache.lacking());
  cache.feed(announced("whole", "x"), t0 + mdns::BrowseCache::kRetell);
  EXPECT_FALSE(cache.lacking());
}

// A service published anew withdraws the addresses it no longer names, each alone: a goodbye
// for the lost ones only, without the cache-flush bit that would drop the host's others.
TEST(MdnsRecords, APublicationAnewSaysGoodbyeToTheAddressesItLost) {
  auto with = [](std::vector<const char*> ips) {
    std::vector<boost::asio::ip::address> a;
    for (const char* ip : ips) a.push_back(make_address(ip));
    auto s = mdns::build_service("corvane-0123456789abcdef", "_corvanectl._tcp.local.",
                                 "corvane-0123456789abcdef.local.", 34334, a, {{"id", "ab"}});
    EXPECT_TRUE(s.ok());
    return *s;
  };
  const struct {
    std::vector<const char*> was, now;
    std::vector<std::string> gone;
  } cases[] = {
      {{"10.0.0.2"}, {"10.0.0.22"}, {"10.0.0.2"}},
      {{"10.0.0.2", "fd00::2", "10.0.0.3"}, {"10.0.0.3"}, {"10.0.0.2", "fd00::2"}},
      {{"10.0.0.2"}, {"10.0.0.2", "10.0.0.22"}, {}},  // only gained
      {{"10.0.0.2"}, {"10.0.0.2"}, {}},
      {{}, {"10.0.0.2"}, {}},  // a network came
      {{"10.0.0.2"}, {}, {"10.0.0.2"}},  // and went
  };
  for (const auto& c : cases) {
    const std::string what = c.was.empty() ? "none" : c.was.front();
    auto goodbye = mdns::withdrawn(with(c.was), with(c.now));
    ASSERT_EQ(goodbye.has_value(), !c.gone.empty()) << what;
    if (!goodbye) continue;
    EXPECT_TRUE(goodbye->is_response());
    std::vector<std::string> named;
    for (const auto& r : goodbye->answers) {
      EXPECT_EQ(r.ttl, 0u);
      EXPECT_FALSE(r.cache_flush);
      EXPECT_EQ(r.name, dns::Name::parse("corvane-0123456789abcdef.local."));
      const auto* v4 = std::get_if<dns::V4>(&r.data);
      named.push_back(v4 ? boost::asio::ip::address_v4(*v4).to_string()
                         : boost::asio::ip::address_v6(std::get<dns::V6>(r.data)).to_string());
    }
    EXPECT_EQ(named, c.gone) << what;
    // The new set goes out as ever, each record with the cache-flush bit.
    for (const auto& r : mdns::announcement(with(c.now), false).answers) {
      if (r.type == dns::type::A || r.type == dns::type::AAAA) {
        EXPECT_TRUE(r.cache_flush) << what;
      }
    }
  }
}
