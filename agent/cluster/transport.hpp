#pragma once
// How the cluster driver reaches a rank held by another machine: `RankTransport`, and its
// one implementation over the peer channel, one connection per call.

#include "protocol/peer/wire.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "agent/cluster/exchange.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/asio.hpp"
#include "agent/runtime/clock.hpp"
#include "agent/cluster/rank_host.hpp"
#include "base/result.hpp"
#include "protocol/cluster.hpp"
#include "protocol/fleet.hpp"

namespace peertransport {

using Endpoint = peer::link::tcp::endpoint;

using cluster::PreviewedRank;

// Each call names the remote node and the socket address to dial it at.
class RankTransport {
 public:
  virtual ~RankTransport() = default;
  virtual runtime::Task<base::Result<PreviewedRank>> preview_rank(fleet::NodeId node, Endpoint addr,
                                                                cluster::RankAssignment assignment) = 0;
  // Never an error: a machine that cannot be reached is a refusal.
  virtual runtime::Task<cluster::PrepareReply> prepare(fleet::NodeId node, Endpoint addr, std::string epoch,
                                                       cluster::RankAssignment assignment) = 0;
  // The started container's name.
  virtual runtime::Task<base::Result<std::string>> commit(fleet::NodeId node, Endpoint addr, std::string epoch) = 0;
  virtual runtime::Task<base::Status> abort(fleet::NodeId node, Endpoint addr, std::string epoch) = 0;
  virtual runtime::Task<base::Result<bool>> is_rank_alive(fleet::NodeId node, Endpoint addr,
                                                          std::string container) = 0;
  virtual runtime::Task<base::Status> stop_rank(fleet::NodeId node, Endpoint addr, std::string container) = 0;
};

// The time each read of an answer may take, per operation; tests inject short ones.
struct AnswerLimits {
  runtime::Clock::duration preview = std::chrono::seconds(5);
  runtime::Clock::duration prepare = std::chrono::seconds(5);
  runtime::Clock::duration commit = std::chrono::seconds(300);  // a remote `docker run` may pull first
  runtime::Clock::duration abort = std::chrono::seconds(5);
  runtime::Clock::duration liveness = std::chrono::seconds(5);
  runtime::Clock::duration stop = std::chrono::seconds(60);
};

// Keeps nothing between calls; only read, so calls may overlap.
class PeerTransport final : public RankTransport {
 public:
  PeerTransport(identity::PinStore pins, peer::link::SelfIntro intro,
                std::shared_ptr<const identity::Identity> identity, runtime::SharedClock clock,
                peer::link::Deadlines limits = {}, AnswerLimits answers = {});

  runtime::Task<base::Result<PreviewedRank>> preview_rank(fleet::NodeId node, Endpoint addr,
                                                        cluster::RankAssignment assignment) override;
  runtime::Task<cluster::PrepareReply> prepare(fleet::NodeId node, Endpoint addr, std::string epoch,
                                               cluster::RankAssignment assignment) override;
  runtime::Task<base::Result<std::string>> commit(fleet::NodeId node, Endpoint addr, std::string epoch) override;
  runtime::Task<base::Status> abort(fleet::NodeId node, Endpoint addr, std::string epoch) override;
  runtime::Task<base::Result<bool>> is_rank_alive(fleet::NodeId node, Endpoint addr, std::string container) override;
  runtime::Task<base::Status> stop_rank(fleet::NodeId node, Endpoint addr, std::string container) override;

 private:
  runtime::Task<base::Result<peer::wire::PeerFrame>> ask(fleet::NodeId node, Endpoint addr,
                                                         peer::wire::PeerFrame request, peer::cluster::Reading reading);

  identity::PinStore pins_;
  peer::link::SelfIntro intro_;
  std::shared_ptr<const identity::Identity> identity_;
  runtime::SharedClock clock_;
  peer::link::Deadlines limits_;
  AnswerLimits answers_;
};

}  // namespace peertransport
