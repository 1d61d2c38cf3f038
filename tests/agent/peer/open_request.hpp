#pragma once
// Opening a status request as the control relay does, from a test's runtime: the port of the
// place where it opened, or why none did.

#include <future>
#include <memory>

#include "agent/peer/control.hpp"
#include "peer_support.hpp"

namespace peertest {

inline runtime::Task<> open_request(peer::control::Outward out, peer::control::Places places, fleet::NodeId node,
                                    std::shared_ptr<std::promise<base::Result<std::uint16_t>>> done) {
  using peer::wire::PeerFrame;
  const PeerFrame frame{PeerFrame::Control{msg::control::ControlReq{msg::control::ControlReq::Status{}}}};
  auto opening = peer::control::send_request(out, std::move(places), node, intro_of("alpha"), frame, nullptr);
  auto opened = co_await std::move(opening);
  if (!opened) {
    done->set_value(base::fail(std::move(opened).error()));
    co_return;
  }
  boost::system::error_code ec;
  done->set_value((*opened)->next_layer().remote_endpoint(ec).port());
}

}  // namespace peertest
