#pragma once
// A bench node for the client's tests: real pinned TLS on loopback and the introductions,
// then per connection one script: it reads the client's request and answers with the
// script's frames, then either holds the connection open until the client leaves or closes
// it. The requests it read are kept for the test to look at.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/runtime.hpp"
#include "cli/commands/bench/session.hpp"
#include "protocol/msg/bench_event.hpp"
#include "support/fake_host.hpp"
#include "protocol/peer/wire.hpp"
#include "support/paths.hpp"

namespace benchtest {

// A machine with its own state directory.
struct Machine {
  testsupport::TempDir dir;
  std::shared_ptr<const identity::Identity> id =
      std::make_shared<const identity::Identity>(identity::Identity::generate());
  identity::PinStore pins = identity::PinStore::in(dir.path());
};

// `holder` trusts `other`.
void pin(const Machine& holder, const Machine& other);

// A frame as it goes on the wire, length first: frames hold values that cannot be copied,
// scripts are copied freely.
using Frame = std::string;
Frame encode(const peer::wire::PeerFrame& f);

struct Script {
  std::optional<std::uint32_t> version_max = 3;  // of the node's hello
  std::vector<Frame> frames;                     // sent once the request is read
  bool hold = true;                              // false: close after the frames
};

class ScriptedNode {
 public:
  // Connection n follows scripts[n]; connections beyond the list follow the last one.
  ScriptedNode(const Machine& node, std::vector<Script> scripts);
  ~ScriptedNode();
  peer::link::tcp::endpoint endpoint() const;
  // The bench requests read so far, in order.
  std::vector<msg::bench::BenchReq> requests() const;

  struct State;

 private:
  runtime::Runtime rt_{2};
  std::shared_ptr<State> state_;
};

// This machine: a bench session on a fake host (its sleeps only recorded), with the given
// limits on the network.
struct Client {
  Machine me;
  testsupport::FakeHost host;
  commands::bench::session::BenchSession session;
  explicit Client(peer::bench::Limits limits = {});
};

// Frames a node sends.
msg::bench::JobId job(const char* text = "jb-1");
Frame event(std::uint64_t seq);
Frame done(std::uint64_t seq, msg::bench_event::Outcome outcome);
Frame heartbeat(msg::bench::JobState state, std::uint64_t seq_high);
Frame reply(msg::bench::BenchRep rep);
Frame vitals();
msg::bench_event::Outcome passing();

// An address on loopback where nothing listens.
peer::link::tcp::endpoint closed_port();

}  // namespace benchtest
