#include "agent/discovery/mdns/pacing.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace discovery::mdns {

const MulticastPacing::Sent* MulticastPacing::find(const std::vector<Sent>& list, const dns::Record& r) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Sent& s) { return s.record.same_rdata(r); });
  return it == list.end() ? nullptr : &*it;
}

void MulticastPacing::note(std::vector<Sent>& list, const dns::Record& r, Clock::time_point now) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Sent& s) { return s.record.same_rdata(r); });
  if (it != list.end()) it->at = now;
  else list.push_back({r, now});
}

bool MulticastPacing::admit(unsigned iface, dns::Message& reply, Clock::time_point now) {
  auto& list = sent_[iface];
  auto recent = [&](const dns::Record& r) {
    const Sent* s = find(list, r);
    return s && now - s->at < kQuiet;
  };
  std::erase_if(reply.answers, recent);
  if (reply.answers.empty()) return false;
  std::erase_if(reply.additionals, recent);
  sent(iface, reply, now);
  return true;
}

void MulticastPacing::sent(unsigned iface, const dns::Message& response, Clock::time_point now) {
  auto& list = sent_[iface];
  for (const auto* section : {&response.answers, &response.additionals})
    for (const dns::Record& r : *section) note(list, r, now);
}

void MulticastPacing::keep_only(const std::vector<unsigned>& live) {
  std::erase_if(sent_, [&](const auto& e) { return !std::binary_search(live.begin(), live.end(), e.first); });
}

bool RepeatFilter::repeated(std::uint32_t sender, std::span<const std::uint8_t> packet, Clock::time_point now) {
  const std::size_t hash =
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
  for (Read& r : read_) {
    if (r.hash != hash || r.sender != sender || !std::ranges::equal(r.bytes, packet)) continue;
    if (now - r.at < kQuiet) return true;
    r.at = now;
    return false;
  }
  if (read_.size() < kKept) {
    read_.push_back({sender, hash, {packet.begin(), packet.end()}, now});
    return false;
  }
  Read& r = read_[next_];
  next_ = (next_ + 1) % kKept;
  r.sender = sender;
  r.hash = hash;
  r.bytes.assign(packet.begin(), packet.end());
  r.at = now;
  return false;
}

}  // namespace discovery::mdns
