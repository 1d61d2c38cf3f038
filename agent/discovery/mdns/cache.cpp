/*
 * Keeps two tables, instances and hosts, and folds each mDNS response into them before telling
 * which instances now resolve. Entries are keyed by `key`, and each holds an iterator to its place
 * in an order list that runs from least to most recently heard. `feed` changes both tables and
 * gathers the touched keys, then passes each touched instance through `resolved`, the join of
 * instance and host. `expire` ages records out. Both set `lacking_` when an instance falls short,
 * and `missing` and `query` turn those gaps into questions. Entries go only through `forget`,
 * which keeps tables, order lists and `kept_` in step.
 */
#include "agent/discovery/mdns/cache.hpp"

#include <algorithm>
#include <set>

namespace discovery::mdns {

namespace {

boost::asio::ip::address address_of(const dns::RData& d) {
  // `std::get` below throws on any alternative but an IPv6 address, so `feed` checks
  // `data_fits_type` before it calls this.
  if (const auto* a = std::get_if<dns::V4>(&d)) return boost::asio::ip::address_v4(*a);
  return boost::asio::ip::address_v6(std::get<dns::V6>(d));
}

}  // namespace

// Lower-cases ASCII letters only and puts a length byte before each label, so that label
// boundaries count: the labels "Ab" and "c" give 2,"ab",1,"c", which the single label "abc" cannot
// match.
std::string BrowseCache::key(const dns::Name& n) {
  std::string k;
  for (const std::string& l : n.labels) {
    k += static_cast<char>(l.size());
    for (char c : l) k += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return k;
}

Clock::time_point BrowseCache::until(Clock::time_point now, std::uint32_t ttl) const {
  // A claimed lifetime of 4500 s ends 240 s from `now`; one of 120 s is kept as it is.
  return now + std::min<std::chrono::seconds>(std::chrono::seconds(ttl), kMaxTtl);
}

BrowseCache::Instances::iterator BrowseCache::forget(Instances::iterator it) {
  // The list node goes first, because the iterator to it lives in the map entry erased last.
  // `it->first` is likewise read before that erase. The iterator returned is the next entry, which
  // lets `expire` forget while it walks.
  instance_order_.erase(it->second.place);
  if (it->second.favoured) std::erase(kept_, it->first);
  return instances_.erase(it);
}

BrowseCache::Hosts::iterator BrowseCache::forget(Hosts::iterator it) {
  host_order_.erase(it->second.place);
  return hosts_.erase(it);
}

// Both records are asked for: a made-up instance may copy a pinned node's TXT, and only its
// instance name and host together say whose it claims to be.
void BrowseCache::weigh_favour(Instances::iterator it, Clock::time_point now, bool changed) {
  Instance& inst = it->second;
  // The caller's function runs at most once in `kReweigh` for an instance whose records merely
  // repeat, and at once for one whose host or text changed.
  if (!changed && now - inst.weighed < kReweigh) return;
  inst.weighed = now;
  // Without a function, a service record or a text record the answer is no, so a goodbye for
  // either record also ends the favour.
  const bool favoured = favoured_ && inst.srv && inst.txt && favoured_(inst.name, inst.srv->value.target, inst.txt->value);
  if (favoured == inst.favoured) return;
  // `Resolved` carries the favour, so a flip is told without waiting for `kRetell`.
  inst.news = true;
  if (favoured) kept_.push_back(it->first);
  else std::erase(kept_, it->first);
  inst.favoured = favoured;
}

bool BrowseCache::held_for_favoured(const std::string& host) const {
  return std::any_of(kept_.begin(), kept_.end(), [&](const std::string& k) {
    auto it = instances_.find(k);
    // A favoured instance can be without its service record for a while: `expire` drops the record
    // but leaves the favour.
    return it != instances_.end() && it->second.srv && key(it->second.srv->value.target) == host;
  });
}

// A forgotten instance is not reported as removed: it has not said goodbye, and its next
// announcement brings it back.
bool BrowseCache::room_for_instance() {
  if (instances_.size() < kMaxInstances) return true;
  for (const std::string& k : instance_order_) {
    // Not checked against `end()`: each key in the order list has a map entry, since `feed` adds
    // the two together and `forget` removes both.
    auto it = instances_.find(k);
    if (it->second.favoured) continue;
    // `k` refers into the list node this frees, so it must not be read afterwards.
    forget(it);
    return true;
  }
  return false;
}

bool BrowseCache::room_for_host() {
  if (hosts_.size() < kMaxHosts) return true;
  for (const std::string& k : host_order_) {
    // Dropping the host of a favoured instance would leave that instance unresolvable, however
    // firmly its own entry is kept.
    if (held_for_favoured(k)) continue;
    forget(hosts_.find(k));
    return true;
  }
  return false;
}

std::vector<ServiceEvent> BrowseCache::feed(const dns::Message& response, Clock::time_point now,
                                            std::optional<boost::asio::ip::address> source) {
  std::vector<ServiceEvent> events;
  std::set<std::string> touched;
  // Splicing moves the node itself to the most recent end, so the `place` iterators held in the
  // entries stay valid.
  auto heard = [](Order& order, Order::iterator place) { order.splice(order.end(), order, place); };
  // Pointers first, so that the records of a new instance in the same packet find it.
  std::vector<const dns::Record*> records;
  for (const auto* section : {&response.answers, &response.additionals})
    for (const dns::Record& r : *section) records.push_back(&r);
  std::stable_partition(records.begin(), records.end(), [](const dns::Record* r) { return r->type == dns::type::PTR; });

  for (const dns::Record* r : records) {
    // The `std::get` calls below rely on this check; a record whose data does not match its type
    // would make them throw.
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
        if (auto it = instances_.find(k); it != instances_.end()) {
          forget(it);
          // Made in place: moved in from a temporary event, GCC's optimiser takes the other
          // alternative's members for read uninitialized.
          events.emplace_back(std::in_place_type<Removed>, Removed{target});
        }
        // An earlier pointer in this packet may have touched the instance; it must not be told as
        // resolved after its removal.
        touched.erase(k);
        continue;
      }
      auto it = instances_.find(k);
      if (it == instances_.end()) {
        if (!room_for_instance()) continue;
        // The list node is made first because the entry stores its iterator. A new entry starts
        // with `news` true, so its first resolution is told whatever `told` holds.
        auto place = instance_order_.insert(instance_order_.end(), k);
        it = instances_.emplace(k, Instance{target, until(now, r->ttl), {}, {}, place}).first;
      }
      it->second.until = until(now, r->ttl);
      if (it->second.source != source) it->second.news = true;
      it->second.source = source;
      heard(instance_order_, it->second.place);
      touched.insert(k);
    } else if (r->type == dns::type::SRV || r->type == dns::type::TXT) {
      auto it = instances_.find(key(r->name));
      // Service and text records count only for an instance whose pointer is held; otherwise
      // anything on the link could fill the table with names of other types.
      if (it == instances_.end()) continue;
      Instance& inst = it->second;
      // A refresh that names the same host and text leaves the favour as weighed.
      bool changed = false;
      if (r->type == dns::type::SRV) {
        const auto& srv = std::get<dns::Srv>(r->data);
        // True when the record appears, disappears or names another host. A goodbye with nothing
        // held compares true with true and changes nothing; a goodbye for a held record compares
        // true with false. The old value is needed here, so this comes before the assignment.
        changed = (r->ttl == 0) != !inst.srv || (inst.srv && !(inst.srv->value.target == srv.target));
        // A new port is news to the reader but no reason to weigh again, as `favoured_` is not
        // given the port.
        if (changed || (inst.srv && inst.srv->value.port != srv.port)) inst.news = true;
        inst.srv = r->ttl == 0 ? std::nullopt : std::optional(Timed<dns::Srv>{srv, until(now, r->ttl)});
      } else {
        const auto& strings = std::get<dns::Txt>(r->data).strings;
        changed = (r->ttl == 0) != !inst.txt || (inst.txt && inst.txt->value != strings);
        if (changed) inst.news = true;
        inst.txt = r->ttl == 0 ? std::nullopt
                               : std::optional(Timed<std::vector<std::string>>{strings, until(now, r->ttl)});
      }
      weigh_favour(it, now, changed);
      // A goodbye for one record neither moves the instance up the order nor makes its sender the
      // source.
      if (r->ttl != 0) {
        heard(instance_order_, inst.place);
        if (inst.source != source) inst.news = true;
        inst.source = source;
      }
      touched.insert(it->first);
    } else if (r->type == dns::type::A || r->type == dns::type::AAAA) {
      std::string k = key(r->name);
      auto it = hosts_.find(k);
      if (it == hosts_.end()) {
        // An address is held even when no known instance names the host, as the service record may
        // come in a later packet. A goodbye for an unknown host makes no entry.
        if (r->ttl == 0 || !room_for_host()) continue;
        auto place = host_order_.insert(host_order_.end(), k);
        it = hosts_.emplace(k, Host{r->name, {}, place}).first;
      }
      auto& addrs = it->second.addresses;
      const std::size_t held = addrs.size();
      auto a = address_of(r->data);
      // A cache-flush record replaces the addresses of its kind heard more than a second ago.
      if (r->cache_flush)
        std::erase_if(addrs, [&](const Address& t) {
          // Several addresses in one packet survive each other's flush: the first was just stored
          // with `heard` equal to `now`, which is not more than a second old when the second
          // arrives.
          return t.heard + std::chrono::seconds(1) < now && t.value.is_v4() == a.is_v4() && !(t.value == a);
        });
      bool changed = addrs.size() != held;
      // Searched only after the flush, since erasing from the vector invalidates iterators into
      // it.
      auto found = std::find_if(addrs.begin(), addrs.end(), [&](const auto& t) { return t.value == a; });
      if (r->ttl == 0) {
        if (found != addrs.end()) {
          addrs.erase(found);
          changed = true;
        }
      } else if (found != addrs.end()) {
        found->until = until(now, r->ttl);
        found->heard = now;
      } else {
        // Anyone may name a host, from as many addresses as it holds: a host named by more
        // within a second than it keeps forgets the address it heard least recently, so that
        // what this packet names, its sender's own address among it, is in what it tells.
        if (addrs.size() >= kMaxAddressesPerHost)
          addrs.erase(std::min_element(addrs.begin(), addrs.end(),
                                       [](const Address& x, const Address& y) { return x.heard < y.heard; }));
        addrs.push_back({a, until(now, r->ttl), now});
        changed = true;
      }
      if (r->ttl != 0) heard(host_order_, it->second.place);
      // The instances on the host are told again only when its addresses changed: a refresh
      // would otherwise resolve every instance claiming that host, once per packet.
      if (changed)
        for (auto& [ik, inst] : instances_)
          if (inst.srv && inst.srv->value.target == r->name) {
            touched.insert(ik);
            inst.news = true;
          }
    }
  }
  // Looked up again because a touched instance may have been displaced by a later newcomer in the
  // same packet.
  for (const std::string& k : touched)
    if (auto it = instances_.find(k); it != instances_.end()) {
      Instance& inst = it->second;
      // Told at 10.0 s, an unchanged instance heard at 10.4 s is passed over and one heard at 11.2
      // s is told. With news it is told at once.
      if (!inst.news && now - inst.told < kRetell) continue;
      if (auto res = resolved(inst, now)) {
        events.push_back(std::move(*res));
        inst.told = now;
        inst.news = false;
      } else {
        // `news` stays set, so the instance is told as soon as the record it lacks arrives.
        lacking_ = true;
      }
    }
  return events;
}

std::vector<ServiceEvent> BrowseCache::expire(Clock::time_point now) {
  std::vector<ServiceEvent> events;
  for (auto it = instances_.begin(); it != instances_.end();) {
    Instance& i = it->second;
    if (i.srv && i.srv->until <= now) {
      // Losing the service or text record is not a removal: the instance stays until its pointer
      // runs out, and `missing` can ask for the record meanwhile.
      i.srv.reset();
      lacking_ = true;
    }
    if (i.txt && i.txt->until <= now) {
      i.txt.reset();
      lacking_ = true;
    }
    if (i.until <= now) {
      // The name is copied into the event before `forget` destroys the instance `i` refers to.
      events.emplace_back(std::in_place_type<Removed>, Removed{i.name});
      it = forget(it);
    } else {
      ++it;
    }
  }
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    if (std::erase_if(it->second.addresses, [&](const auto& t) { return t.until <= now; }) > 0) lacking_ = true;
    // An emptied host is dropped because `missing` asks for addresses only when the host has no
    // entry.
    it = it->second.addresses.empty() ? forget(it) : std::next(it);
  }
  return events;
}

std::vector<dns::Question> BrowseCache::missing(std::size_t at_most) const {
  std::vector<dns::Question> out;
  auto ask = [&](const dns::Name& n, std::uint16_t t) {
    if (out.size() >= at_most) return;
    // Instances on one host need the same address records, which are asked for once.
    for (const auto& q : out)
      if (q.type == t && q.name == n) return;
    out.push_back(dns::Question{n, t, dns::kClassIn, false});
  };
  auto ask_for = [&](const Instance& i) {
    if (!i.srv) ask(i.name, dns::type::SRV);
    if (!i.txt) ask(i.name, dns::type::TXT);
    // The host is known only from the service record, so an instance known by its pointer alone
    // needs two rounds: service and text first, then addresses.
    if (i.srv && !hosts_.count(key(i.srv->value.target))) {
      ask(i.srv->value.target, dns::type::A);
      ask(i.srv->value.target, dns::type::AAAA);
    }
  };
  // `at` throws on an unknown key; `kept_` holds none, since `forget` takes the key out along with
  // the instance.
  for (const std::string& k : kept_) ask_for(instances_.at(k));
  for (auto k = instance_order_.rbegin(); k != instance_order_.rend() && out.size() < at_most; ++k) {
    const Instance& i = instances_.at(*k);
    if (!i.favoured) ask_for(i);
  }
  return out;
}

dns::Message BrowseCache::query(bool periodic) const {
  dns::Message q;
  if (periodic) q.questions.push_back(dns::Question{type_, dns::type::PTR, dns::kClassIn, false});
  // The pointer question takes one of the 16 places, which leaves 15 for `missing`.
  for (auto& m : missing(kMaxQuestions - q.questions.size())) q.questions.push_back(std::move(m));
  return q;
}

std::optional<Resolved> BrowseCache::resolved(const Instance& i, Clock::time_point now) const {
  if (!i.srv || !i.txt) return std::nullopt;
  auto h = hosts_.find(key(i.srv->value.target));
  if (h == hosts_.end() || h->second.addresses.empty()) return std::nullopt;
  Resolved r;
  r.source = i.source;
  // With 200 s left on the pointer and text, 100 s on the service record and 75 s on one address,
  // the lifetime is 75 s.
  Clock::time_point ends = std::min({i.until, i.srv->until, i.txt->until});
  for (const auto& a : h->second.addresses) ends = std::min(ends, a.until);
  // `feed` does not expire anything, so a record may already be past its end; the floor keeps the
  // lifetime from going negative.
  r.lifetime = std::chrono::duration_cast<std::chrono::seconds>(std::max(ends - now, Clock::duration::zero()));
  r.instance = i.name;
  r.host = i.srv->value.target;
  r.port = i.srv->value.port;
  r.favoured = i.favoured;
  for (const auto& a : h->second.addresses) r.addresses.push_back(a.value);
  for (const std::string& s : i.txt->value) {
    if (s.empty()) continue;
    // Split at the first "=": "a=b=c" gives key "a" and value "b=c", "a=" an empty value, and "a"
    // no value at all.
    auto eq = s.find('=');
    if (eq == std::string::npos) r.txt.emplace_back(s, std::nullopt);
    else r.txt.emplace_back(s.substr(0, eq), s.substr(eq + 1));
  }
  return r;
}

}  // namespace discovery::mdns
