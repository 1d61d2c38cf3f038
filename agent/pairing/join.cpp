#include "agent/pairing/join.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>

#include "agent/identity/pinning.hpp"
#include "agent/pairing/binding.hpp"
#include "agent/pairing/stream.hpp"
#include "agent/runtime/log.hpp"
#include "core/logs.hpp"
#include "core/secret.hpp"

namespace agent::daemon::join {

namespace {

// The pin store's lock and its rewrite of a small file; a disk that takes longer is wedged.
constexpr runtime::Clock::duration kPinLimit = std::chrono::seconds(5);

std::uint64_t unix_now() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace

runtime::Task<void> serve_join(peer::link::TlsStream& stream, std::shared_ptr<const identity::Identity> id,
                               identity::PinStore pins, std::shared_ptr<joining::JoinWindow> window,
                               JoinOptions options) {
  (void)runtime::given(options.pool, "the join service");
  std::optional<joining::Attempt> attempt = window->begin_attempt();
  if (!attempt) co_return;
  // From here on the attempt stays counted, whatever becomes of the connection.
  auto der = peer::link::far_certificate(stream);
  if (!der) co_return;
  auto joiner = peer::tls::peer_identity(*der);
  if (!joiner) co_return;
  auto binding = pairing::binding_from_server(stream);
  if (!binding) co_return;

  peer::pair::PeerFrame::Hello own =
      options.hello ? std::move(*options.hello) : peer::pair::own_hello(io::env::Environment{});
  auto exchange = peer::pair::ceremony(stream, *id, joiner->id, std::move(*binding), attempt->code,
                                       peer::pair::Role::Responder, std::move(own));
  secret::wipe(attempt->code);
  auto done = co_await peer::pair::within(*options.clock, options.limit, stream.next_layer(), std::move(exchange));
  if (!done || !*done) co_return;
  peer::pair::PairingOutcome* outcome = &**done;

  // Only the invitation this ceremony used may be taken: a newer mint's grant is not this
  // joiner's, and a revoked one is nobody's.
  std::optional<bool> controller = window->consume(*attempt);
  if (!controller) {
    runtime::sayf(
        "refusing {}: that invitation was already used by another machine. Mint a fresh one to add this node.",
        outcome->node.short_form());
    co_return;
  }
  const fleet::DisplayName name(outcome->name);
  // Owns what it writes: a job the limit gave up on still runs after this task has ended.
  auto pin = [pins, node = outcome->node, key = outcome->public_key, name, controller = *controller] {
    return fleet::pinning::record_pairing(pins, node, key, name, unix_now(), std::nullopt, controller);
  };
  auto writing = options.pool->run_for(*options.clock, "writing peers.json", kPinLimit, pin);
  auto written = co_await std::move(writing);
  base::Status pinned = written ? std::move(*written) : base::Status(base::fail(std::move(written).error()));
  if (!pinned) {
    runtime::sayf(
        "pairing with {} completed but could not be recorded: {:#}. The peer believes it is paired; this machine "
        "does not.",
        outcome->node.short_form(), pinned.error());
    co_return;
  }
  runtime::sayf("paired with {} ({}) — verification words: {}", logs::sanitize(name.str()), outcome->node.short_form(),
                outcome->words);
}

}  // namespace agent::daemon::join
