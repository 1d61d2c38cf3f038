#include "agent/discovery/mdns/cache.hpp"

#include <algorithm>
#include <set>

namespace discovery::mdns {

namespace {

boost::asio::ip::address address_of(const dns::RData& d) {
  if (const auto* a = std::get_if<dns::V4>(&d)) return boost::asio::ip::address_v4(*a);
  return boost::asio::ip::address_v6(std::get<dns::V6>(d));
}

}  // namespace

std::string BrowseCache::key(const dns::Name& n) {
  std::string k;
  for (const std::string& l : n.labels) {
    k += static_cast<char>(l.size());
    for (char c : l) k += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return k;
}

std::vector<ServiceEvent> BrowseCache::feed(const dns::Message& response, Clock::time_point now) {
  std::vector<ServiceEvent> events;
  std::set<std::string> touched;
  auto until = [&](std::uint32_t ttl) { return now + std::chrono::seconds(ttl); };
  // Pointers first, so that the records of a new instance in the same packet find it.
  std::vector<const dns::Record*> records;
  for (const auto* section : {&response.answers, &response.additionals})
    for (const dns::Record& r : *section) records.push_back(&r);
  std::stable_partition(records.begin(), records.end(), [](const dns::Record* r) { return r->type == dns::type::PTR; });

  for (const dns::Record* r : records) {
    if (r->klass != dns::kClassIn || !dns::data_fits_type(*r)) continue;
    if (r->type == dns::type::PTR) {
      if (!(r->name == type_)) continue;
      const dns::Name& target = std::get<dns::Ptr>(r->data).target;
      // Only instances directly below the type.
      if (target.labels.size() != type_.labels.size() + 1 ||
          !std::equal(type_.labels.begin(), type_.labels.end(), target.labels.begin() + 1,
                      [](const std::string& a, const std::string& b) { return dns::Name{{a}} == dns::Name{{b}}; }))
        continue;
      std::string k = key(target);
      if (r->ttl == 0) {
        if (instances_.erase(k)) events.push_back(Removed{target});
        touched.erase(k);
        continue;
      }
      auto it = instances_.find(k);
      if (it == instances_.end()) {
        if (instances_.size() >= kMaxInstances) continue;
        it = instances_.emplace(k, Instance{target, until(r->ttl), {}, {}}).first;
      }
      it->second.until = until(r->ttl);
      touched.insert(k);
    } else if (r->type == dns::type::SRV || r->type == dns::type::TXT) {
      auto it = instances_.find(key(r->name));
      if (it == instances_.end()) continue;
      if (r->type == dns::type::SRV) {
        it->second.srv = r->ttl == 0 ? std::nullopt : std::optional(Timed<dns::Srv>{std::get<dns::Srv>(r->data), until(r->ttl)});
      } else {
        it->second.txt = r->ttl == 0 ? std::nullopt
                                     : std::optional(Timed<std::vector<std::string>>{std::get<dns::Txt>(r->data).strings,
                                                                                     until(r->ttl)});
      }
      touched.insert(it->first);
    } else if (r->type == dns::type::A || r->type == dns::type::AAAA) {
      std::string k = key(r->name);
      auto it = hosts_.find(k);
      if (it == hosts_.end()) {
        if (hosts_.size() >= kMaxHosts) continue;
        it = hosts_.emplace(k, Host{r->name, {}}).first;
      }
      auto& addrs = it->second.addresses;
      auto a = address_of(r->data);
      // A cache-flush record replaces the addresses of its kind heard more than a second ago.
      if (r->cache_flush)
        std::erase_if(addrs, [&](const Address& t) {
          return t.heard + std::chrono::seconds(1) < now && t.value.is_v4() == a.is_v4() && !(t.value == a);
        });
      auto found = std::find_if(addrs.begin(), addrs.end(), [&](const auto& t) { return t.value == a; });
      if (r->ttl == 0) {
        if (found != addrs.end()) addrs.erase(found);
      } else if (found != addrs.end()) {
        found->until = until(r->ttl);
        found->heard = now;
      } else if (addrs.size() < kMaxAddressesPerHost) {
        addrs.push_back({a, until(r->ttl), now});
      }
      for (auto& [ik, inst] : instances_)
        if (inst.srv && inst.srv->value.target == r->name) touched.insert(ik);
    }
  }
  for (const std::string& k : touched)
    if (auto it = instances_.find(k); it != instances_.end())
      if (auto res = resolved(it->second)) events.push_back(std::move(*res));
  return events;
}

std::vector<ServiceEvent> BrowseCache::expire(Clock::time_point now) {
  std::vector<ServiceEvent> events;
  for (auto it = instances_.begin(); it != instances_.end();) {
    Instance& i = it->second;
    if (i.srv && i.srv->until <= now) i.srv.reset();
    if (i.txt && i.txt->until <= now) i.txt.reset();
    if (i.until <= now) {
      events.push_back(Removed{i.name});
      it = instances_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    std::erase_if(it->second.addresses, [&](const auto& t) { return t.until <= now; });
    it = it->second.addresses.empty() ? hosts_.erase(it) : std::next(it);
  }
  return events;
}

std::vector<dns::Question> BrowseCache::missing() const {
  std::vector<dns::Question> out;
  auto ask = [&](const dns::Name& n, std::uint16_t t) {
    for (const auto& q : out)
      if (q.type == t && q.name == n) return;
    out.push_back(dns::Question{n, t, dns::kClassIn, false});
  };
  for (const auto& [k, i] : instances_) {
    if (!i.srv) ask(i.name, dns::type::SRV);
    if (!i.txt) ask(i.name, dns::type::TXT);
    if (i.srv && !hosts_.count(key(i.srv->value.target))) {
      ask(i.srv->value.target, dns::type::A);
      ask(i.srv->value.target, dns::type::AAAA);
    }
  }
  return out;
}

std::optional<Resolved> BrowseCache::resolved(const Instance& i) const {
  if (!i.srv || !i.txt) return std::nullopt;
  auto h = hosts_.find(key(i.srv->value.target));
  if (h == hosts_.end() || h->second.addresses.empty()) return std::nullopt;
  Resolved r;
  r.instance = i.name;
  r.host = i.srv->value.target;
  r.port = i.srv->value.port;
  for (const auto& a : h->second.addresses) r.addresses.push_back(a.value);
  for (const std::string& s : i.txt->value) {
    if (s.empty()) continue;
    auto eq = s.find('=');
    if (eq == std::string::npos) r.txt.emplace_back(s, std::nullopt);
    else r.txt.emplace_back(s.substr(0, eq), s.substr(eq + 1));
  }
  return r;
}

}  // namespace discovery::mdns
