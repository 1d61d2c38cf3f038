/*
 * Turns a `Service` into DNS records and builds the messages a responder sends from them.
 * `records_of` is the one source of those records: `build_service` encodes them as a trial,
 * `announcement` sends them, and `answer` and `still_gone` match against them. Nothing is kept
 * between calls; each function works from the services passed in. Functions that may have nothing
 * to say return no message rather than an empty one.
 */
#include "agent/discovery/mdns/records.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace discovery::mdns {

namespace {

// The DNS-SD name that is asked to list the service types on a link; parsed once, at first use.
const dns::Name& services_meta() {
  static const dns::Name name = dns::Name::parse("_services._dns-sd._udp.local.");
  return name;
}

dns::Record record(dns::Name name, std::uint16_t type, std::uint32_t ttl, bool unique, dns::RData data) {
  dns::Record r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  // Set for records only this node holds. Pointers are shared by every node offering the type, and
  // flushing on them would tell listeners to drop the other nodes' pointers.
  r.cache_flush = unique;
  r.data = std::move(data);
  return r;
}

std::vector<dns::Record> host_records(const Service& s, std::uint32_t ttl) {
  std::vector<dns::Record> out;
  for (const auto& a : s.addresses) {
    if (a.is_v4()) out.push_back(record(s.host, dns::type::A, ttl, true, a.to_v4().to_bytes()));
    else out.push_back(record(s.host, dns::type::AAAA, ttl, true, a.to_v6().to_bytes()));
  }
  return out;
}

bool contains(const std::vector<dns::Record>& list, const dns::Record& r) {
  return std::any_of(list.begin(), list.end(), [&](const dns::Record& o) { return o.same_rdata(r); });
}

}  // namespace

base::Result<Service> build_service(std::string_view instance, std::string_view type, std::string_view host,
                                    std::uint16_t port, std::vector<boost::asio::ip::address> addresses,
                                    const TxtPairs& txt) {
  if (instance.empty() || instance.size() > dns::kMaxLabel)
    return base::fail(base::Error::format("the instance name {:?} is empty or longer than {} bytes", instance,
                                          dns::kMaxLabel));
  Service s;
  s.type = dns::Name::parse(type);
  s.instance = s.type.prepend(std::string(instance));
  s.host = dns::Name::parse(host);
  s.port = port;
  s.addresses = std::move(addresses);
  for (const auto& [k, v] : txt) {
    // A reader splits at the first "=", so key "a=b" with value "c" would come back as key "a"
    // with value "b=c". The value itself may hold "=".
    if (k.empty() || k.find('=') != std::string::npos)
      return base::fail(base::Error::format("the TXT key {:?} is empty or holds '='", k));
    std::string entry = k + "=" + v;
    // A TXT string has a single length byte. The "=" counts too: a key of 5 bytes leaves 249 for
    // the value.
    if (entry.size() > 255)
      return base::fail(base::Error::format("the TXT entry for {} is {} bytes; at most 255 fit", k, entry.size()));
    s.txt.push_back(std::move(entry));
  }
  // Every name must fit the wire form.
  dns::Message probe;
  // Encoding the full record set and discarding the bytes brings a bad name to light here, where
  // it can be reported, rather than at the first send.
  probe.answers = records_of(s);
  if (auto encoded = dns::encode(probe); !encoded) return base::fail(std::move(encoded).error());
  return s;
}

std::vector<dns::Record> records_of(const Service& s, bool goodbye) {
  // A lifetime of zero is the goodbye: listeners drop the record instead of storing it.
  auto ttl = [&](std::uint32_t t) { return goodbye ? 0u : t; };
  std::vector<dns::Record> out;
  out.push_back(record(s.type, dns::type::PTR, ttl(kOtherTtl), false, dns::Ptr{s.instance}));
  out.push_back(record(s.instance, dns::type::SRV, ttl(kHostTtl), true, dns::Srv{0, 0, s.port, s.host}));
  out.push_back(record(s.instance, dns::type::TXT, ttl(kOtherTtl), true, dns::Txt{s.txt}));
  out.push_back(record(services_meta(), dns::type::PTR, ttl(kOtherTtl), false, dns::Ptr{s.type}));
  for (auto& r : host_records(s, ttl(kHostTtl))) out.push_back(std::move(r));
  return out;
}

dns::Message announcement(const Service& s, bool goodbye) {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.answers = records_of(s, goodbye);
  return m;
}

// If the host had addresses A and B and now has B and C, only A is withdrawn. Nothing is returned
// when every old address is still held.
std::optional<dns::Message> withdrawn(const Service& was, const Service& now) {
  const auto kept = host_records(now, kHostTtl);
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  for (dns::Record& r : host_records(was, 0)) {
    if (contains(kept, r)) continue;
    // With the flush bit left on, a listener would also drop the host's other addresses of the
    // same kind, including those still in use.
    r.cache_flush = false;
    m.answers.push_back(std::move(r));
  }
  if (m.answers.empty()) return std::nullopt;
  return m;
}

// Filters goodbyes that are to be sent again: a record some current service publishes is left out,
// since its goodbye would take down a live record, and duplicates go once.
std::optional<dns::Message> still_gone(const std::vector<dns::Record>& gone, const std::vector<Service>& services) {
  std::vector<dns::Record> live;
  for (const Service& s : services) {
    auto now = records_of(s);
    live.insert(live.end(), now.begin(), now.end());
  }
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  for (const dns::Record& r : gone) {
    const bool taken = std::any_of(live.begin(), live.end(), [&](const dns::Record& k) { return k.same_rdata(r); });
    if (!taken && !contains(m.answers, r)) m.answers.push_back(r);
  }
  if (m.answers.empty()) return std::nullopt;
  return m;
}

std::optional<dns::Message> answer(const dns::Message& query, const std::vector<Service>& services, bool legacy) {
  if (query.is_response()) return std::nullopt;
  dns::Message reply;
  reply.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  std::vector<dns::Record> additional;
  for (const dns::Question& q : query.questions) {
    if (q.klass != dns::kClassIn && q.klass != dns::type::ANY) continue;
    for (const Service& s : services) {
      for (const dns::Record& r : records_of(s)) {
        if (!(r.name == q.name) || (q.type != dns::type::ANY && q.type != r.type)) continue;
        // A record the querier lists with more than half its lifetime left is not repeated.
        bool known = std::any_of(query.answers.begin(), query.answers.end(),
                                 [&](const dns::Record& k) { return k.same_rdata(r) && k.ttl > r.ttl / 2; });
        // For a record with a lifetime of 120 s, one the querier lists at 61 s is left out and one
        // at 60 s is answered. The second test keeps two questions, or two services sharing a
        // record, from adding it twice.
        if (known || contains(reply.answers, r)) continue;
        reply.answers.push_back(r);
        // What a browser will ask next comes along.
        if (r.type == dns::type::PTR && r.name == s.type) {
          // Only the pointer under the service's own type brings these along; the one that lists
          // types leads to no instance.
          for (const dns::Record& x : records_of(s))
            if (x.type != dns::type::PTR) additional.push_back(x);
        } else if (r.type == dns::type::SRV) {
          for (auto& x : host_records(s, kHostTtl)) additional.push_back(std::move(x));
        }
      }
    }
  }
  if (reply.answers.empty()) return std::nullopt;
  // Merged after all questions are done, because a record added for one question may turn out to
  // be the answer to a later one.
  for (dns::Record& r : additional)
    if (!contains(reply.answers, r) && !contains(reply.additionals, r)) reply.additionals.push_back(std::move(r));
  // A legacy asker is an ordinary DNS resolver: it matches the reply by id and question, and would
  // read the flush bit as part of the class. The short lifetime limits how long it holds data
  // whose later updates it will not hear.
  if (legacy) {
    reply.id = query.id;
    reply.questions = query.questions;
    for (auto* section : {&reply.answers, &reply.additionals})
      for (dns::Record& r : *section) {
        r.ttl = std::min(r.ttl, kLegacyTtl);
        r.cache_flush = false;
      }
  }
  return reply;
}

}  // namespace discovery::mdns
