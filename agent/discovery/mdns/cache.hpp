#pragma once
// What a browser has heard about the instances of one service type: pointer, service, text
// and address records, each until its lifetime runs out or a goodbye ends it. Fed with
// responses, it says which instances are resolved (all of pointer, service, text and an
// address known) and which left. Pure: time is passed in. Bounded, so a flood of
// announcements cannot grow it without limit, and a flood cannot hold it either: lifetimes
// are capped, a newcomer to a full cache (or to a host's full set of addresses) displaces what
// was heard of least recently, and a favoured instance (a pinned node's) is displaced by
// nothing but another favoured one.
// Any record of an instance heard again, its pointer alone included, counts as hearing it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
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
  // The sender of the packet that last touched the instance's own records, when known.
  std::optional<boost::asio::ip::address> source;
  // What is left of the shortest lifetime among the records that resolve it.
  std::chrono::seconds lifetime{0};
  // What the cache's `Favoured` said of the instance as it now stands.
  bool favoured = false;
};
struct Removed {
  dns::Name instance;
};
using ServiceEvent = std::variant<Resolved, Removed>;

// Whether an instance, by its full name, the host its service record names and the strings
// of its TXT record, is one the cache keeps whatever else it must forget. Asked as each
// service or TXT record of an instance that has both is heard; must not wait.
using Favoured =
    std::function<bool(const dns::Name& instance, const dns::Name& host, const std::vector<std::string>& txt)>;

class BrowseCache {
 public:
  static constexpr std::size_t kMaxInstances = 512, kMaxHosts = 512, kMaxAddressesPerHost = 32;
  // The longest a record is held, whatever lifetime it claims: four times the longest pause
  // between this node's browse queries, each of which every live agent answers. A longer
  // lifetime would only let a departed or made-up instance keep its place.
  static constexpr std::chrono::seconds kMaxTtl{240};
  // The most questions one query of the browse carries, so that it fits one packet.
  static constexpr std::size_t kMaxQuestions = 16;

  explicit BrowseCache(dns::Name type, Favoured favoured = {})
      : type_(std::move(type)), favoured_(std::move(favoured)) {}
  BrowseCache(BrowseCache&&) = default;

  const dns::Name& type() const { return type_; }
  // Folds a response in: a Resolved for each complete instance the packet touched, a Removed
  // for each instance it said goodbye to.
  // `source` is the packet's sender.
  std::vector<ServiceEvent> feed(const dns::Message& response, Clock::time_point now,
                                 std::optional<boost::asio::ip::address> source = std::nullopt);
  // Drops what outlived its lifetime: a Removed for each instance whose pointer went.
  std::vector<ServiceEvent> expire(Clock::time_point now);
  // Questions that would complete the instances still missing a record, at most `at_most`:
  // the favoured instances' first, then the most recently heard.
  std::vector<dns::Question> missing(std::size_t at_most = kMaxQuestions) const;
  // The browse's query: with `periodic`, the question for the type's instances first; then
  // what `missing` asks, up to `kMaxQuestions` in all. Nothing asked when it has no question.
  dns::Message query(bool periodic) const;
  // Whether an instance was left lacking a record since `asked`: until then, `missing` has
  // nothing new to ask.
  bool lacking() const { return lacking_; }
  void asked() { lacking_ = false; }
  // How long an unchanged instance's favour holds before it is weighed again: what the
  // caller's `Favoured` says may change (a node pinned or unpinned) without its records.
  static constexpr std::chrono::seconds kReweigh{1};
  // A resolved instance heard again unchanged is told again at most this often: a flood
  // repeating one instance costs its reader a beacon a second, not one a packet.
  static constexpr std::chrono::seconds kRetell{1};

 private:
  template <class T>
  struct Timed {
    T value;
    Clock::time_point until;
  };
  // Keys, least recently heard of first.
  using Order = std::list<std::string>;
  struct Instance {
    dns::Name name;
    Clock::time_point until;  // of the pointer
    std::optional<Timed<dns::Srv>> srv;
    std::optional<Timed<std::vector<std::string>>> txt;
    Order::iterator place;
    bool favoured = false;
    Clock::time_point weighed{};
    // When the instance was last told as resolved, and whether what a reader is told of it
    // changed since.
    Clock::time_point told{};
    bool news = true;
    std::optional<boost::asio::ip::address> source;
  };
  struct Address {
    boost::asio::ip::address value;
    Clock::time_point until, heard;
  };
  struct Host {
    dns::Name name;
    std::vector<Address> addresses;
    Order::iterator place;
  };
  using Instances = std::map<std::string, Instance>;
  using Hosts = std::map<std::string, Host>;

  std::optional<Resolved> resolved(const Instance& i, Clock::time_point now) const;
  static std::string key(const dns::Name& n);
  Clock::time_point until(Clock::time_point now, std::uint32_t ttl) const;
  // Makes room for one more instance (or host): false when everything held is favoured.
  bool room_for_instance();
  bool room_for_host();
  Instances::iterator forget(Instances::iterator it);
  Hosts::iterator forget(Hosts::iterator it);
  bool held_for_favoured(const std::string& host) const;
  // Weighs again when the records it reads `changed`, or `kReweigh` after the last time.
  void weigh_favour(Instances::iterator it, Clock::time_point now, bool changed);

  dns::Name type_;
  Favoured favoured_;
  Instances instances_;
  Hosts hosts_;
  Order instance_order_, host_order_;
  // The keys of the favoured instances: few, one per pinned node at most.
  std::vector<std::string> kept_;
  bool lacking_ = false;
};

}  // namespace discovery::mdns
