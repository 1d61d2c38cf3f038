/*
 * Dials another machine and runs the pairing ceremony over TLS as the side that typed the code.
 * One attempt goes through connect, handshake, certificate and channel binding, then the ceremony,
 * and returns at the first step that fails. The address walk and the agent's transport both wrap
 * that attempt and ask `reach::never_reached` about its error, to tell a silent machine from one
 * that answered. Each coroutine wipes its own copy of the code when it ends.
 */
#include "agent/pairing/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

#include "agent/pairing/binding.hpp"
#include "agent/pairing/ceremony.hpp"
#include "agent/pairing/explain.hpp"
#include "agent/pairing/stream.hpp"
#include "agent/peer/bounded.hpp"
#include "agent/fleet/reach.hpp"
#include "core/secret.hpp"

namespace peer::join {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using link::TlsStream;
using runtime::Task;

// Wiping in a destructor covers every co_return, an exception, and a coroutine destroyed while
// suspended. Only a reference is held, so the string must outlive this object, as a coroutine's
// by-value parameter does.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { secret::wipe(text); }
};

// Whole seconds print as seconds, the rest as milliseconds: 30000 ms gives "30s", while 1500 ms
// leaves a remainder of 500 and gives "1500ms".
std::string seconds_text(runtime::Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

}  // namespace

Task<base::Result<pair::PairingOutcome>> pair_with(identity::PinStore pins, link::tcp::endpoint address,
                                                   std::shared_ptr<const identity::Identity> id, std::string code,
                                                   runtime::Clock& clock, pair::PeerFrame::Hello hello,
                                                   Limits limits) {
  WipeOnExit wipe{code};
  const std::string where = link::text_of(address);
  auto shared = tls::contexts_for(*id);
  if (!shared) co_return base::fail(std::move(shared).error());
  auto stream = std::make_unique<TlsStream>(co_await asio::this_coro::executor, *(*shared)->client);
  tls::use_verifier(stream->native_handle(), tls::PinnedPeerVerifier::pairing(std::move(pins)));
  link::tcp::socket& socket = stream->next_layer();

  // The result has two layers: empty means the limit ran out, and a set error code inside means
  // the connect itself failed. The handshake below is read the same way.
  auto connected = co_await pair::within(clock, limits.connect, socket, bounded::connect(socket, address));
  if (!connected) co_return base::fail(link::did_not_answer(address, limits.connect));
  if (*connected) co_return base::fail(tls::describe(*connected, nullptr).context("connecting to " + where));
  error_code ignored;
  socket.set_option(link::tcp::no_delay(true), ignored);

  // The server name travels in the ClientHello, so it must be set before the handshake starts.
  if (SSL_set_tlsext_host_name(stream->native_handle(), tls::kServerName) != 1) {
    co_return base::fail(base::Error("building a server name"));
  }
  auto shook = co_await pair::within(clock, limits.handshake, socket, peer::link::handshake(*stream, TlsStream::client));
  if (!shook) co_return base::fail(base::Error::format("TLS handshake with {} timed out", where));
  if (*shook) co_return base::fail(tls::describe(*shook, stream->native_handle()).context("TLS handshake"));
  // The certificate and the channel binding both belong to the finished TLS session, so these
  // reads must stay after the handshake and before the ceremony that takes them.
  auto peer = tls::accepted_peer(stream->native_handle());
  if (!peer) co_return base::fail(base::Error("the other machine sent no certificate"));
  auto binding = pairing::binding_from_client(*stream);
  if (!binding) co_return base::fail(std::move(binding).error());

  auto exchange = pair::ceremony(*stream, *id, peer->id, std::move(*binding), code, pair::Role::Initiator,
                                 std::move(hello));
  // `done` is the timeout layer and `*done` the ceremony's own result, which is why success
  // dereferences twice.
  auto done = co_await pair::within(clock, limits.exchange, socket, std::move(exchange));
  if (!done) {
    co_return base::fail(base::Error::format("{} did not finish the pairing exchange within {}", where,
                                             seconds_text(limits.exchange)));
  }
  if (!*done) co_return base::fail(explain(std::move(*done).error()));
  co_return std::move(**done);
}

Task<Walk> pair_any(std::vector<fleet::SocketAddress> addresses, identity::PinStore pins,
                    std::shared_ptr<const identity::Identity> id, std::string code, runtime::Clock& clock,
                    pair::PeerFrame::Hello hello, std::function<void(const fleet::SocketAddress&)> before,
                    Limits limits, PassedOver passed_over) {
  WipeOnExit wipe{code};
  Walk walk;
  for (std::size_t at = 0; at < addresses.size(); ++at) {
    const auto& address = addresses[at];
    if (before) before(address);
    error_code ec;
    auto ip = asio::ip::make_address(address.ip, ec);
    // Starts out as the parse failure and is replaced only when the text parses, so a bad address
    // takes the same failure path below as a failed attempt.
    base::Result<pair::PairingOutcome> got = base::fail(base::Error::format("{} is not an IP address", address.ip));
    if (!ec) {
      auto attempt = pair_with(pins, link::tcp::endpoint(ip, address.port), id, code, clock, hello, limits);
      got = co_await std::move(attempt);
    }
    if (got) {
      walk.outcome = std::move(*got);
      walk.answered = address;
      walk.none_answered = false;
      co_return walk;
    }
    walk.failures.push_back(reach::attempt_text(address.to_string(), got.error()));
    // With addresses A, B and C, where A is silent and B rejects the code, `failures` ends with
    // two entries and C is never dialled, so the code is not offered again after a machine has
    // answered.
    if (!reach::never_reached(got.error())) {
      walk.none_answered = false;
      walk.still_trusted = pair::was_still_trusted(got.error());
      break;
    }
    // Skipped for the last address, which has no successor: three silent addresses give two calls.
    if (passed_over && at + 1 < addresses.size()) passed_over(address, got.error());
  }
  co_return walk;
}

std::string passed_over_text(const base::Error& failure) {
  return fmt::format("  {:#} \u2014 nothing answered there; trying the next address\n", failure);
}

}  // namespace peer::join

namespace pairing {

runtime::Task<base::Result<fleet::PairingOutcome>> PeerPairer::pair(fleet::SocketAddress address, std::string code) {
  struct Wipe {
    std::string& text;
    ~Wipe() { secret::wipe(text); }
  } wipe{code};
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(address.ip, ec);
  if (ec) co_return base::fail(base::Error::format("{} is not an IP address", address.ip));
  auto attempt = peer::join::pair_with(pins_, peer::link::tcp::endpoint(ip, address.port), id_, code, *clock_,
                                       hello_, limits_);
  auto got = co_await std::move(attempt);
  if (!got) {
    base::Error e = std::move(got).error();
    // The payload is added to the existing error, so the wording of the failure stays the same.
    if (peer::reach::never_reached(e)) co_return base::fail(std::move(e).with_payload(peer::reach::NeverReached{}));
    co_return base::fail(std::move(e));
  }
  co_return fleet::PairingOutcome{std::move(got->public_key), std::move(got->name), std::move(got->words), got->node};
}

}  // namespace pairing
