#pragma once
// Everything agents say to each other on the peer channel once the mutual TLS handshake is
// done: one JSON object per frame, internally tagged by "type". The agent and the
// command-line tool read and write frames by the same declaration.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/result.hpp"
#include "base/variant_record.hpp"
#include "protocol/cluster.hpp"
#include "protocol/fleet.hpp"
#include "protocol/fleet/node.hpp"
#include "protocol/fleet/vouch.hpp"
#include "protocol/json/compiled.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/error.hpp"
#include "protocol/json/fleet.hpp"
#include "protocol/msg/bench_event.hpp"
#include "protocol/msg/bench_msg.hpp"
#include "protocol/msg/control.hpp"

namespace peer::wire {

struct PeerFrame {
  // Equal assignments, or both absent.
  static bool same(const std::unique_ptr<::cluster::RankAssignment>& a,
                   const std::unique_ptr<::cluster::RankAssignment>& b) {
    return a && b ? *a == *b : a == b;
  }

  // Introductions. `name` is taken as sent; whoever keeps it cleans it.
  struct Hello {
    std::uint32_t version = 0;
    std::string name;
    bool can_launch = false;
    std::string accelerator;
    std::string os;
    std::vector<::fleet::NodeAddress> addresses;
    std::optional<std::uint32_t> version_max;  // the highest feature level the sender speaks
    std::optional<std::vector<::fleet::vouch::VouchedPeer>> vouched;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  // The pairing exchange: SPAKE2 messages and the confirmation as lower-case hex, a
  // refusal's free text, and the key offered for pinning.
  struct PairStart {
    std::string message;
    friend bool operator==(const PairStart&, const PairStart&) = default;
  };
  struct PairAnswer {
    std::string message;
    friend bool operator==(const PairAnswer&, const PairAnswer&) = default;
  };
  struct PairConfirm {
    std::string mac;
    friend bool operator==(const PairConfirm&, const PairConfirm&) = default;
  };
  struct PairRefused {
    std::string reason;  // untrusted: shown only once sanitised
    friend bool operator==(const PairRefused&, const PairRefused&) = default;
  };
  struct PairAccepted {
    std::string public_key;
    friend bool operator==(const PairAccepted&, const PairAccepted&) = default;
  };
  // Preview and prepare of a multi-node launch. An assignment is held apart from the
  // frame, which owns it.
  struct PreviewRank {
    std::unique_ptr<::cluster::RankAssignment> assignment;
    friend bool operator==(const PreviewRank& a, const PreviewRank& b) { return same(a.assignment, b.assignment); }
  };
  struct RankPreviewed {
    std::string command;
    std::vector<std::string> unmapped;
    friend bool operator==(const RankPreviewed&, const RankPreviewed&) = default;
  };
  struct RankRefused {
    std::string reason;
    friend bool operator==(const RankRefused&, const RankRefused&) = default;
  };
  struct Prepare {
    std::unique_ptr<::cluster::RankAssignment> assignment;
    std::string epoch;
    friend bool operator==(const Prepare& a, const Prepare& b) {
      return same(a.assignment, b.assignment) && a.epoch == b.epoch;
    }
  };
  struct Prepared {
    std::string epoch;
    ::cluster::PrepareReply reply;
    friend bool operator==(const Prepared&, const Prepared&) = default;
  };
  // Commit, abort and the later care of a rank. An answer echoes the request's epoch or
  // container as received.
  struct Commit {
    std::string epoch;
    friend bool operator==(const Commit&, const Commit&) = default;
  };
  struct Committed {
    std::string epoch;
    std::string container;
    friend bool operator==(const Committed&, const Committed&) = default;
  };
  struct Aborted {
    std::string epoch;
    friend bool operator==(const Aborted&, const Aborted&) = default;
  };
  struct Abort {
    std::string epoch;
    friend bool operator==(const Abort&, const Abort&) = default;
  };
  struct IsRankAlive {
    std::string container;
    friend bool operator==(const IsRankAlive&, const IsRankAlive&) = default;
  };
  struct RankLiveness {
    std::string container;
    bool running = false;
    friend bool operator==(const RankLiveness&, const RankLiveness&) = default;
  };
  struct StopRank {
    std::string container;
    friend bool operator==(const StopRank&, const StopRank&) = default;
  };
  struct RankStopped {
    std::string container;
    friend bool operator==(const RankStopped&, const RankStopped&) = default;
  };
  // Thin wrappers around values that other modules define.
  struct Vitals {
    ::fleet::node::NodeVitals vitals;
    friend bool operator==(const Vitals&, const Vitals&) = default;
  };
  struct ControlTo {
    ::fleet::NodeId node;  // the node the relayed request is for
    msg::control::ControlReq req;
    friend bool operator==(const ControlTo&, const ControlTo&) = default;
  };
  struct Control {
    msg::control::ControlReq req;
    friend bool operator==(const Control&, const Control&) = default;
  };
  struct ControlReply {
    msg::control::ControlRep rep;
    friend bool operator==(const ControlReply&, const ControlReply&) = default;
  };
  struct Bench {
    msg::bench::BenchReq req;
    friend bool operator==(const Bench&, const Bench&) = default;
  };
  struct BenchReply {
    msg::bench::BenchRep rep;
    friend bool operator==(const BenchReply&, const BenchReply&) = default;
  };
  struct BenchEvent {
    msg::bench_event::BenchEvent event;
    friend bool operator==(const BenchEvent&, const BenchEvent&) = default;
  };

  // The order is binding: it is the order of the tags in the unknown-tag message and of
  // the diagnostic forms. "aborted" comes before "abort".
  using Variant = std::variant<Hello, PairStart, PairAnswer, PairConfirm, PairRefused, PairAccepted, PreviewRank,
                               RankPreviewed, RankRefused, Prepare, Prepared, Commit, Committed, Aborted, Abort,
                               IsRankAlive, RankLiveness, StopRank, RankStopped, Vitals, ControlTo, Control,
                               ControlReply, Bench, BenchReply, BenchEvent>;
  Variant v;

  // Appends the frame as compact JSON, "type" first and every field written.
  void serialize(std::string& out) const;
  // One frame from the whole text of a body; nothing but white space may follow it.
  static base::Result<PeerFrame, json::Error> deserialize(std::string_view text);
  // Appends the one-line diagnostic form.
  void fmt(std::string& out) const;

  BASE_VARIANT_RECORD_MOVE_APART(PeerFrame, v);
};

inline constexpr std::size_t kVariants = std::variant_size_v<PeerFrame::Variant>;

// The variant's position for a "type" text, matched exactly; any other text is the
// unknown-variant error listing every tag.
base::Result<std::size_t, json::Error> peer_frame_variant_from_str(std::string_view tag);
// The "type" tag of a frame.
std::string_view tag_of(const PeerFrame& f);

template <std::same_as<PeerFrame> F>
auto describe(json::Tag<F>) {
  constexpr auto dflt = json::defaulted;
  return json::tagged(
      "PeerFrame", "type", &F::v,
      json::variant<typename F::Hello>("hello", "Hello", json::field("version", &F::Hello::version),
                              json::field("name", &F::Hello::name), json::field("can_launch", &F::Hello::can_launch),
                              json::field("accelerator", &F::Hello::accelerator),
                              json::field("os", &F::Hello::os, dflt), json::field("addresses", &F::Hello::addresses, dflt),
                              json::field("version_max", &F::Hello::version_max, dflt),
                              json::field("vouched", &F::Hello::vouched, dflt)),
      json::variant<typename F::PairStart>("pair_start", "PairStart", json::field("message", &F::PairStart::message)),
      json::variant<typename F::PairAnswer>("pair_answer", "PairAnswer", json::field("message", &F::PairAnswer::message)),
      json::variant<typename F::PairConfirm>("pair_confirm", "PairConfirm", json::field("mac", &F::PairConfirm::mac)),
      json::variant<typename F::PairRefused>("pair_refused", "PairRefused", json::field("reason", &F::PairRefused::reason)),
      json::variant<typename F::PairAccepted>("pair_accepted", "PairAccepted",
                                     json::field("public_key", &F::PairAccepted::public_key)),
      json::variant<typename F::PreviewRank>("preview_rank", "PreviewRank",
                                    json::field("assignment", &F::PreviewRank::assignment)),
      json::variant<typename F::RankPreviewed>("rank_previewed", "RankPreviewed",
                                      json::field("command", &F::RankPreviewed::command),
                                      json::field("unmapped", &F::RankPreviewed::unmapped)),
      json::variant<typename F::RankRefused>("rank_refused", "RankRefused", json::field("reason", &F::RankRefused::reason)),
      json::variant<typename F::Prepare>("prepare", "Prepare", json::field("assignment", &F::Prepare::assignment),
                                json::field("epoch", &F::Prepare::epoch)),
      json::variant<typename F::Prepared>("prepared", "Prepared", json::field("epoch", &F::Prepared::epoch),
                                 json::field("reply", &F::Prepared::reply)),
      json::variant<typename F::Commit>("commit", "Commit", json::field("epoch", &F::Commit::epoch)),
      json::variant<typename F::Committed>("committed", "Committed", json::field("epoch", &F::Committed::epoch),
                                  json::field("container", &F::Committed::container)),
      json::variant<typename F::Aborted>("aborted", "Aborted", json::field("epoch", &F::Aborted::epoch)),
      json::variant<typename F::Abort>("abort", "Abort", json::field("epoch", &F::Abort::epoch)),
      json::variant<typename F::IsRankAlive>("is_rank_alive", "IsRankAlive",
                                             json::field("container", &F::IsRankAlive::container)),
      json::variant<typename F::RankLiveness>("rank_liveness", "RankLiveness",
                                     json::field("container", &F::RankLiveness::container),
                                     json::field("running", &F::RankLiveness::running)),
      json::variant<typename F::StopRank>("stop_rank", "StopRank", json::field("container", &F::StopRank::container)),
      json::variant<typename F::RankStopped>("rank_stopped", "RankStopped",
                                             json::field("container", &F::RankStopped::container)),
      json::variant<typename F::Vitals>("vitals", "Vitals", json::field("vitals", &F::Vitals::vitals)),
      json::variant<typename F::ControlTo>("control_to", "ControlTo", json::field("node", &F::ControlTo::node),
                                  json::field("req", &F::ControlTo::req)),
      json::variant<typename F::Control>("control", "Control", json::field("req", &F::Control::req)),
      json::variant<typename F::ControlReply>("control_reply", "ControlReply", json::field("rep", &F::ControlReply::rep)),
      json::variant<typename F::Bench>("bench", "Bench", json::field("req", &F::Bench::req)),
      json::variant<typename F::BenchReply>("bench_reply", "BenchReply", json::field("rep", &F::BenchReply::rep)),
      json::variant<typename F::BenchEvent>("bench_event", "BenchEvent", json::field("event", &F::BenchEvent::event)));
}

}  // namespace peer::wire

// "{}" shows a frame in its diagnostic form, as the messages about an unexpected frame do.
template <>
struct fmt::formatter<peer::wire::PeerFrame> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const peer::wire::PeerFrame& f, Ctx& ctx) const {
    std::string out;
    f.fmt(out);
    return fmt::formatter<std::string_view>::format(out, ctx);
  }
};

// The frame's readers are compiled once, in wire_read.cpp, its writer and debug form in
// wire.cpp: each half is a big unit of its own.
JSON_COMPILED_APART(peer::wire::PeerFrame);
