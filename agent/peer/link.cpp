/*
 * Takes a connection between two machines from TCP through TLS to the exchange of hellos, and
 * builds the list of machines a hello vouches for. On the dialling side dial comes first and
 * introduce then runs on the stream it returned; on the answering side accept is followed by
 * answer_introduction. Both sides share one handshake helper and one way of building the hello, so
 * they prove identities and describe themselves alike. Failures come back as results that name the
 * step, and a stream whose handshake failed is dropped, never handed out.
 */
#include "agent/peer/link.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

#include "agent/peer/bounded.hpp"
#include "agent/peer/frame.hpp"
#include "core/discovery.hpp"

namespace peer::link {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using runtime::Clock;
using runtime::Task;
using wire::PeerFrame;

// The handshake under its limit, then the machine the far end's certificate proves.
Task<base::Result<tls::PeerIdentity>> shake_hands(TlsStream& link, TlsStream::handshake_type side, Clock& clock,
                                                 Clock::duration limit, const tcp::endpoint& far) {
  // Two outcomes are nested here: an empty result means the limit ran out, while a present one
  // holds the handshake's own error code, which tests true on failure.
  auto shook = co_await bounded::within(clock, limit, link.next_layer(), handshake(link, side));
  if (!shook) co_return base::fail(base::Error::format("TLS handshake with {} timed out", text_of(far)));
  if (*shook) co_return base::fail(tls::describe(*shook, link.native_handle()).context("TLS handshake"));
  // The verifier proved the key during the handshake; the certificate is read again only
  // where a context without one made the connection.
  if (auto proven = tls::accepted_peer(link.native_handle())) co_return *proven;
  auto der = far_certificate(link);
  if (!der) co_return base::fail(base::Error::format("{} sent no certificate", text_of(far)));
  co_return tls::peer_identity(*der);
}

// The version sent is the one both sides compare for equality; version_max travels beside it as
// information and refuses nobody here.
PeerFrame hello_of(const SelfIntro& intro, const std::vector<fleet::NodeAddress>& addresses) {
  return PeerFrame{PeerFrame::Hello{PEER_PROTOCOL, intro.name, intro.can_launch, intro.accelerator, intro.os,
                                    addresses, intro.version_max, intro.vouched}};
}

}  // namespace

Task<boost::system::error_code> handshake(TlsStream& stream, TlsStream::handshake_type side) {
  // With as_tuple a failed handshake arrives as a value instead of an exception, which lets
  // shake_hands tell it from a timeout.
  auto [ec] = co_await stream.async_handshake(side, asio::as_tuple(runtime::use_awaitable));
  co_return ec;
}

std::optional<tls::Der> far_certificate(TlsStream& stream) {
  // This pointer is borrowed from the TLS session, so it must not be freed here.
  X509* cert = SSL_get0_peer_certificate(stream.native_handle());
  if (!cert) return std::nullopt;
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself; its bytes are copied into the
  // result and the buffer is then released with OPENSSL_free. A length of zero or less means the
  // encoding failed.
  int len = i2d_X509(cert, &der);
  if (len <= 0) return std::nullopt;
  tls::Der out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::string duration_text(Clock::duration d) {
  // The cast drops fractions of a millisecond. 5000 ms gives "5s", while 1500 ms leaves a
  // remainder of 500 and gives "1500ms".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

std::string text_of(const tcp::endpoint& addr) {
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  if (addr.address().is_v6()) return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

base::Error did_not_answer(const tcp::endpoint& addr, Clock::duration limit) {
  // Nothing answered, as surely as a refused connection: it carries the timed-out error, so
  // that whoever walks a machine's addresses goes on to the next one.
  return base::Error::format("{} did not answer within {}", text_of(addr), duration_text(limit))
      .with_payload(std::make_error_code(std::errc::timed_out));
}

SelfIntro SelfIntro::make(const io::env::Environment& env, bool can_launch, std::string accelerator) {
  SelfIntro intro;
  intro.name = discovery::local_display_name(env).str();
  intro.accelerator = std::move(accelerator);
  intro.os = discovery::local_os();
  intro.can_launch = can_launch;
  return intro;
}

// Callable on an expiring value only, whose contents move into the result. An empty list still
// counts as present, unlike the unset one that make leaves.
SelfIntro SelfIntro::with_vouched(std::vector<fleet::vouch::VouchedPeer> list) && {
  vouched = std::move(list);
  return std::move(*this);
}

// The pins and the address are the task's own copies, but the identity and the clock are
// references and must outlive it.
Task<base::Result<Link>> dial(identity::PinStore pins, tcp::endpoint addr, const identity::Identity& id,
                              fleet::NodeId expected, Clock& clock, Deadlines limits) {
  auto shared = tls::contexts_for(id);
  if (!shared) co_return base::fail(std::move(shared).error());
  // The TLS state is made once something answered: a silent peer holds only its socket.
  tcp::socket socket(co_await asio::this_coro::executor);
  auto connected = co_await bounded::within(clock, limits.connect, socket, bounded::connect(socket, addr));
  if (!connected) co_return base::fail(did_not_answer(addr, limits.connect));
  if (*connected) co_return base::fail(tls::describe(*connected, nullptr).context("connecting to " + text_of(addr)));
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto link = std::make_unique<TlsStream>(std::move(socket), *(*shared)->client);
  // The verifier has to be in place before the handshake, because it decides during it.
  tls::use_verifier(link->native_handle(), tls::PinnedPeerVerifier::pinned(std::move(pins), expected));

  // The name goes out in the client's first handshake message, so it is set beforehand. It is the
  // same for every machine dialled; which machine answered is judged by its certificate.
  if (SSL_set_tlsext_host_name(link->native_handle(), tls::kServerName) != 1) {
    co_return base::fail(base::Error("building a server name"));
  }
  // The handshake has its own full limit: with the defaults, a connect that took 4s still leaves
  // it 5s.
  auto peer = co_await shake_hands(*link, TlsStream::client, clock, limits.handshake, addr);
  if (!peer) co_return base::fail(std::move(peer).error());
  // Compares the proven identity with the one asked for, so that no link is returned for another
  // machine, whatever let the handshake pass.
  if (peer->id != expected) {
    co_return base::fail(base::Error::format("reached {} at {}, expected {}", peer->id, text_of(addr), expected));
  }
  co_return link;
}

Task<base::Result<PeerIntro>> introduce(TlsStream& stream, tcp::endpoint addr, const SelfIntro& intro,
                                        const std::vector<fleet::NodeAddress>& addresses, Clock& clock,
                                        Deadlines limits) {
  if (auto sent = co_await wire::write_frame(stream, hello_of(intro, addresses)); !sent) {
    co_return base::fail(std::move(sent).error());
  }
  // Three layers are unwrapped in turn: the deadline, the read's own result, then the kind of
  // frame.
  auto got = co_await bounded::within(clock, limits.hello, stream.next_layer(), wire::read_frame(stream));
  if (!got) co_return base::fail(base::Error::format("{} did not introduce itself", text_of(addr)));
  if (!*got) co_return base::fail(std::move(*got).error());
  // Points into the frame held by got, which must stay alive until the fields are moved out below.
  auto* hello = std::get_if<PeerFrame::Hello>(&(*got)->v);
  if (!hello) co_return base::fail(base::Error::format("expected a hello from {}, got {}", text_of(addr), **got));
  // Equality is required: with PEER_PROTOCOL at 1, a peer that sends 2 is refused, even though
  // this side's version_max is 3.
  if (hello->version != PEER_PROTOCOL) {
    co_return base::fail(base::Error::format("this node speaks peer protocol {}, {} speaks {}", PEER_PROTOCOL,
                                             hello->name, hello->version));
  }
  co_return PeerIntro{std::move(hello->name),      hello->can_launch,           std::move(hello->accelerator),
                      std::move(hello->os),        std::move(hello->addresses), hello->version_max,
                      std::move(hello->vouched)};
}

Task<base::Status> answer_introduction(TlsStream& stream, const SelfIntro& intro,
                                       const std::vector<fleet::NodeAddress>& addresses,
                                       std::optional<fleet::node::NodeVitals> vitals) {
  auto got = co_await wire::read_frame(stream);
  if (!got) co_return base::fail(std::move(got).error());
  const auto* hello = std::get_if<PeerFrame::Hello>(&got->v);
  if (!hello) co_return base::fail(base::Error::format("a peer must introduce itself first, got {}", *got));
  if (hello->version != PEER_PROTOCOL) {
    co_return base::fail(base::Error::format("this node speaks peer protocol {}, the caller speaks {}",
                                             PEER_PROTOCOL, hello->version));
  }
  if (auto sent = co_await wire::write_frame(stream, hello_of(intro, addresses)); !sent) co_return sent;
  // The vitals follow as a separate frame. introduce reads a single frame, so on the dialling side
  // they are left for whoever reads the stream next.
  if (vitals) co_return co_await wire::write_frame(stream, PeerFrame{PeerFrame::Vitals{std::move(*vitals)}});
  co_return base::Status{};
}

Task<base::Result<Accepted>> accept(tcp::socket socket, const tls::Context& server, Clock& clock,
                                    Clock::duration limit) {
  error_code ec;
  // Read before the socket moves into the stream. If the caller is already gone this yields an
  // empty endpoint, which matters little, as it serves only in error texts.
  const tcp::endpoint from = socket.remote_endpoint(ec);
  socket.set_option(tcp::no_delay(true), ec);
  // No verifier is attached here as dial does; peer_listener builds one into the server context.
  // Success proves which machine called, not that it is pinned: serve_connection looks that up
  // afterwards.
  auto link = std::make_unique<TlsStream>(std::move(socket), *server);
  auto peer = co_await shake_hands(*link, TlsStream::server, clock, limit, from);
  if (!peer) co_return base::fail(std::move(peer).error());
  co_return Accepted{std::move(link), *peer};
}

base::Result<std::vector<fleet::vouch::VouchedPeer>> fleet_digest(const identity::PinStore& pins,
                                                                  const Reports& reports, Clock::time_point now) {
  auto loaded = pins.load();
  if (!loaded) return base::fail(std::move(loaded).error());
  return fleet_digest(*loaded, reports, now);
}

std::vector<fleet::vouch::VouchedPeer> fleet_digest(const identity::Pins& pins, const Reports& reports,
                                                    Clock::time_point now) {
  std::vector<fleet::vouch::VouchedPeer> out;
  for (const auto& [id, pin] : pins) {
    // Reports play no part in the cut: with 65 pins the last is left out, even if it has a report
    // and earlier ones have none.
    if (out.size() == kVouchedLimit) break;
    // Starts from the pin's name, which stands unless a report replaces it.
    fleet::vouch::VouchedPeer v{id, pin.name};
    if (auto it = reports.find(id); it != reports.end()) {
      const Report& r = it->second;
      v.name = fleet::DisplayName(r.name);
      v.can_launch = r.can_launch;
      v.accelerator = r.accelerator;
      v.os = r.os;
      v.addresses = r.addresses;
      v.link = r.link;
      v.reachable = true;
      v.vitals = r.vitals;
      if (r.vitals) {
        // A snapshot recorded after now counts as age zero, since a negative age would turn into a
        // huge unsigned number. Otherwise the age is cut to whole seconds: 2.9s becomes 2.
        auto age = now > r.recorded ? now - r.recorded : Clock::duration::zero();
        v.vitals_age_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace peer::link
