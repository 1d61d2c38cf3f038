/*
 * Accepts connections one after another and runs a ceremony on each as responder, until one yields
 * an outcome, the failures reach the limit or the overall deadline passes. wait_for_pairing owns
 * the code, the TLS context and the deadline and lends them to each attempt through Waiting. An
 * attempt reports back through AttemptEnd, which separates a failure that costs one try from the
 * end of the whole wait.
 */
#include "agent/pairing/wait.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

#include "agent/pairing/binding.hpp"
#include "agent/pairing/stream.hpp"
#include "agent/runtime/sockets.hpp"
#include "core/secret.hpp"

namespace pairing {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using peer::link::tcp;
using peer::link::TlsStream;
using peer::pair::PairingOutcome;
using runtime::Clock;
using runtime::Task;

struct Accepted {
  error_code ec;
  tcp::socket socket;
};

Task<Accepted> accept_one(tcp::acceptor& acceptor) {
  auto accepting = runtime::accept_cloexec(acceptor, acceptor.get_executor());
  auto [ec, socket] = co_await std::move(accepting);
  co_return Accepted{ec, std::move(socket)};
}

// One attempt's end: the outcome, the attempt's own error, or the end of the whole wait.
struct AttemptEnd {
  // Exactly one of the three is set, so wait_for_pairing may dereference `failed` once the other
  // two are ruled out.
  std::optional<PairingOutcome> outcome;
  std::optional<base::Error> failed;
  bool out_of_time = false;
};

// Mostly references into wait_for_pairing's coroutine frame, which stays alive because it awaits
// each attempt. The deadline is one fixed point shared by all attempts, so a new connection never
// extends the wait.
struct Waiting {
  tcp::acceptor& acceptor;
  const identity::Identity& id;
  const peer::tls::Context& ctx;
  const std::string& code;
  const peer::pair::PeerFrame::Hello& hello;
  Clock& clock;
  Clock::time_point deadline;
  Clock::duration handshake_limit;

  // Clamped to zero, so a deadline already passed gives an empty limit and not a negative one.
  Clock::duration left() const {
    auto now = clock.now();
    return deadline > now ? deadline - now : Clock::duration::zero();
  }
};

AttemptEnd out_of_time() { return AttemptEnd{std::nullopt, std::nullopt, true}; }
AttemptEnd failure(base::Error e) { return AttemptEnd{std::nullopt, std::move(e), false}; }

Task<AttemptEnd> attempt(const Waiting& w) {
  auto accepted = co_await peer::pair::within(w.clock, w.left(), w.acceptor, accept_one(w.acceptor));
  if (!accepted) co_return out_of_time();
  if (accepted->ec) {
    co_return failure(peer::tls::describe(accepted->ec, nullptr).context("accepting a connection"));
  }
  // A peer may already be gone here. Errors from both socket calls are dropped, and the handshake
  // is left to report the broken connection.
  error_code ignored;
  accepted->socket.set_option(tcp::no_delay(true), ignored);
  const std::string from = peer::link::text_of(accepted->socket.remote_endpoint(ignored));
  auto stream = std::make_unique<TlsStream>(std::move(accepted->socket), *w.ctx);
  // The accepted socket has been moved into the stream, so this is the one a passed limit must
  // close.
  tcp::socket& socket = stream->next_layer();

  const Clock::duration whole_left = w.left();
  // Records which limit is the shorter, since a timeout alone does not tell. With 4 s left and a
  // 10 s handshake limit, the race runs 4 s and a timeout ends the wait; with 60 s left it runs 10
  // s and a timeout costs one attempt.
  const bool whole_binds = whole_left <= w.handshake_limit;
  auto shook = co_await peer::pair::within(w.clock, whole_binds ? whole_left : w.handshake_limit, socket,
                                           peer::link::handshake(*stream, TlsStream::server));
  if (!shook) {
    if (whole_binds) co_return out_of_time();
    co_return failure(base::Error::format("TLS handshake with {} timed out", from));
  }
  if (*shook) co_return failure(peer::tls::describe(*shook, stream->native_handle()).context("TLS handshake"));
  auto der = peer::link::far_certificate(*stream);
  if (!der) co_return failure(base::Error("the other machine sent no certificate"));
  auto peer = peer::tls::peer_identity(*der);
  if (!peer) co_return failure(std::move(peer).error());
  auto binding = binding_from_server(*stream);
  if (!binding) co_return failure(std::move(binding).error());

  auto exchange = peer::pair::ceremony(*stream, w.id, peer->id, std::move(*binding), w.code,
                                       peer::pair::Role::Responder, w.hello);
  // The ceremony has no limit of its own: it may use all the time left, and running out ends the
  // wait, not just this attempt.
  auto done = co_await peer::pair::within(w.clock, w.left(), socket, std::move(exchange));
  if (!done) co_return out_of_time();
  if (!*done) co_return failure(std::move(*done).error());
  co_return AttemptEnd{std::move(**done), std::nullopt, false};
}

}  // namespace

std::string code_spent(std::uint32_t attempts) {
  return fmt::format(
      "{} connections failed to pair; the code is spent. Run `corvanectl agent pair` again for a fresh one.",
      attempts);
}

Task<base::Result<PairingOutcome>> wait_for_pairing(tcp::acceptor& acceptor, const identity::Identity& id,
                                                    identity::PinStore pins, std::string code,
                                                    peer::pair::PeerFrame::Hello hello, Clock& clock,
                                                    WaitLimits limits, std::function<void(std::string_view)> say) {
  // Wipes the code on every way out, early returns included. The ceremonies receive copies, so
  // this one must last until the loop ends.
  struct Wipe {
    std::string& text;
    ~Wipe() { secret::wipe(text); }
  } wipe{code};
  const auto whole_secs = std::chrono::duration_cast<std::chrono::seconds>(limits.whole).count();
  auto ctx = peer::tls::server_config(id, peer::tls::PinnedPeerVerifier::pairing(std::move(pins)));
  if (!ctx) co_return base::fail(std::move(ctx).error());
  const Waiting w{acceptor, id, *ctx, code, hello, clock, clock.now() + limits.whole, limits.handshake};

  for (std::uint32_t failed = 0;;) {
    AttemptEnd end = co_await attempt(w);
    if (end.outcome) co_return std::move(*end.outcome);
    if (end.out_of_time) co_return base::fail(base::Error::format("nobody paired within {} seconds", whole_secs));
    ++failed;
    // With 3 attempts, failures 1 and 2 are told through `say` and the third returns its error
    // under the code_spent text.
    if (failed >= limits.attempts) {
      co_return base::fail(std::move(*end.failed).context(code_spent(limits.attempts)));
    }
    say(fmt::format("  a connection did not pair ({}); still waiting ({} of {} attempts used)",
                    end.failed->message(), failed, limits.attempts));
  }
}

}  // namespace pairing
