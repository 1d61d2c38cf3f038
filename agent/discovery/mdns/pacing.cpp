/*
 * Decides where a reply goes and which of its records were sent too recently to go again, and
 * spots repeated incoming packets. `SentRecords` does the remembering: `MulticastPacing` holds one
 * per interface and `UnicastPacing` one per requester, adding a budget shared by all requesters.
 * Both trim the caller's reply in place and note only what is left, so the caller must send the
 * trimmed message. `RepeatFilter` stands apart and works on raw bytes.
 */
#include "agent/discovery/mdns/pacing.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace discovery::mdns {

bool on_link(std::span<const Subnet> subnets, std::uint32_t source) {
  // `s.first` is the interface's own address, not the network's, so both sides are masked. With no
  // subnets nothing is on the link.
  return std::any_of(subnets.begin(), subnets.end(),
                     [&](const Subnet& s) { return (source & s.second) == (s.first & s.second); });
}

Route route(bool legacy, bool unicast_asked, bool on_link) {
  if (legacy) return on_link ? Route::unicast : Route::none;
  if (unicast_asked && on_link) return Route::unicast;
  return Route::multicast;
}

std::size_t SentRecords::find(const dns::Record& r) const {
  return static_cast<std::size_t>(
      std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.record.same_rdata(r); }) - sent_.begin());
}

bool SentRecords::drop_recent(dns::Message& reply, Clock::time_point now) const {
  auto recent = [&](const dns::Record& r) {
    const std::size_t at = find(r);
    return at < sent_.size() && now - sent_[at].at < kQuiet;
  };
  std::erase_if(reply.answers, recent);
  // Additional records alone are not worth a packet, so they are trimmed only once an answer
  // remains.
  if (reply.answers.empty()) return false;
  std::erase_if(reply.additionals, recent);
  return true;
}

void SentRecords::note(const dns::Message& response, Clock::time_point now) {
  for (const auto* section : {&response.answers, &response.additionals})
    for (const dns::Record& r : *section) {
      const std::size_t at = find(r);
      // Renewing the time in place keeps one entry per record, which `find` relies on as it stops
      // at the first match.
      if (at < sent_.size()) sent_[at].at = now;
      else sent_.push_back({r, now});
    }
}

bool MulticastPacing::admit(unsigned iface, dns::Message& reply, Clock::time_point now) {
  auto& list = sent_[iface];
  if (!list.drop_recent(reply, now)) return false;
  list.note(reply, now);
  return true;
}

void MulticastPacing::sent(unsigned iface, const dns::Message& response, Clock::time_point now) {
  sent_[iface].note(response, now);
}

void MulticastPacing::keep_only(const std::vector<unsigned>& live) {
  std::erase_if(sent_, [&](const auto& e) { return !std::binary_search(live.begin(), live.end(), e.first); });
}

UnicastPacing::Requester& UnicastPacing::heard(unsigned iface, std::uint32_t source, Clock::time_point now) {
  auto it = std::find_if(requesters_.begin(), requesters_.end(),
                         [&](const Requester& r) { return r.iface == iface && r.source == source; });
  if (it == requesters_.end() && requesters_.size() < kRequesters) {
    it = requesters_.insert(requesters_.end(), Requester{});
  } else if (it == requesters_.end()) {
    // The evicted slot is reset whole, or the newcomer would inherit the old requester's sent
    // records and be denied answers it never had.
    it = std::min_element(requesters_.begin(), requesters_.end(),
                          [](const Requester& a, const Requester& b) { return a.heard < b.heard; });
    *it = Requester{};
  }
  it->iface = iface;
  it->source = source;
  it->heard = now;
  return *it;
}

UnicastPacing::Verdict UnicastPacing::admit(unsigned iface, std::uint32_t source, dns::Message& reply,
                                            Clock::time_point now) {
  Requester& r = heard(iface, source, now);
  // Checked before the budget, so a requester that repeats itself uses up none of the others'
  // share.
  if (!r.sent.drop_recent(reply, now)) return Verdict::held;
  // Each answer costs 100 ms. From idle, the tenth finds 900 ms owed and goes; an eleventh at the
  // same instant finds a full second and is refused, until 100 ms have passed. Idle time earns no
  // credit, as `from` is never before `now`.
  constexpr auto each = std::chrono::duration_cast<Clock::duration>(kQuiet) / kPerSecond;
  const auto from = std::max(paid_until_, now);
  if (from - now >= kQuiet) return Verdict::spent;
  paid_until_ = from + each;
  r.sent.note(reply, now);
  return Verdict::send;
}

void UnicastPacing::keep_only(const std::vector<unsigned>& live) {
  std::erase_if(requesters_,
                [&](const Requester& r) { return !std::binary_search(live.begin(), live.end(), r.iface); });
}

bool RepeatFilter::repeated(std::uint32_t sender, std::span<const std::uint8_t> packet, Clock::time_point now) {
  const std::size_t hash =
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
  for (Read& r : read_) {
    // The hash and sender rule out most entries cheaply; the bytes settle it, so a hash collision
    // cannot drop a different packet.
    if (r.hash != hash || r.sender != sender || !std::ranges::equal(r.bytes, packet)) continue;
    // The time is left alone on a repeat, so a packet sent without pause is still read once a
    // second.
    if (now - r.at < kQuiet) return true;
    r.at = now;
    return false;
  }
  if (read_.size() < kKept) {
    read_.push_back({sender, hash, {packet.begin(), packet.end()}, now});
    return false;
  }
  // Reached only when the ring is full; the slot at `next_` is the one filled longest ago.
  Read& r = read_[next_];
  next_ = (next_ + 1) % kKept;
  r.sender = sender;
  r.hash = hash;
  r.bytes.assign(packet.begin(), packet.end());
  r.at = now;
  return false;
}

}  // namespace discovery::mdns
