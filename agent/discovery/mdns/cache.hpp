#pragma once
// What a browser has heard about the instances of one service type: pointer, service, text
// and address records, each until its lifetime runs out or a goodbye ends it. Fed with
// responses, it says which instances are resolved (all of pointer, service, text and an
// address known) and which left. Pure: time is passed in. Bounded, so a flood of
// announcements cannot grow it without limit.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "agent/discovery/dns.hpp"

namespace discovery::mdns {

using Clock = std::chrono::steady_clock;

struct Resolved {
  dns::Name instance;
  dns::Name host;
  std::uint16_t port = 0;
  std::vector<boost::asio::ip::address> addresses;
  // Each TXT string as key and value; a string without "=" has no value.
  std::vector<std::pair<std::string, std::optional<std::string>>> txt;
};
struct Removed {
  dns::Name instance;
};
using ServiceEvent = std::variant<Resolved, Removed>;

class BrowseCache {
 public:
  static constexpr std::size_t kMaxInstances = 512, kMaxHosts = 512, kMaxAddressesPerHost = 32;

  explicit BrowseCache(dns::Name type) : type_(std::move(type)) {}

  const dns::Name& type() const { return type_; }
  // Folds a response in: a Resolved for each complete instance the packet touched, a Removed
  // for each instance it said goodbye to.
  std::vector<ServiceEvent> feed(const dns::Message& response, Clock::time_point now);
  // Drops what outlived its lifetime: a Removed for each instance whose pointer went.
  std::vector<ServiceEvent> expire(Clock::time_point now);
  // Questions that would complete the instances still missing a record.
  std::vector<dns::Question> missing() const;

 private:
  template <class T>
  struct Timed {
    T value;
    Clock::time_point until;
  };
  struct Instance {
    dns::Name name;
    Clock::time_point until;  // of the pointer
    std::optional<Timed<dns::Srv>> srv;
    std::optional<Timed<std::vector<std::string>>> txt;
  };
  struct Address {
    boost::asio::ip::address value;
    Clock::time_point until, heard;
  };
  struct Host {
    dns::Name name;
    std::vector<Address> addresses;
  };
  std::optional<Resolved> resolved(const Instance& i) const;
  static std::string key(const dns::Name& n);

  dns::Name type_;
  std::map<std::string, Instance> instances_;
  std::map<std::string, Host> hosts_;
};

}  // namespace discovery::mdns
