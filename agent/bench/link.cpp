/*
 * Opens a TLS connection to a node named by address, sends it one bench request and reads what
 * comes back. Both `request` and `attach` start with `open`, which dials, exchanges introductions
 * and checks the peer's level before a bench frame is written. `request` waits for a single reply,
 * while `attach` hands the connection to an `AttachStream`, whose `next_event` yields the job's
 * events in sequence until the job is done. Failures a caller may need to tell apart travel as
 * typed payloads on a `base::Error`.
 */
#include "agent/bench/link.hpp"

#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "agent/fleet/reach.hpp"
#include "agent/peer/bounded.hpp"
#include "agent/peer/frame.hpp"
#include "agent/peer/tls.hpp"
#include "base/text.hpp"
#include "protocol/json/debug.hpp"

namespace peer::bench {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using link::text_of;
using link::TlsStream;
using runtime::Clock;
using runtime::Task;
using wire::PeerFrame;

// Leaves the timeout empty: the `Timeout` kind alone shows one, and `dial` builds that error
// itself.
base::Error dial_failure(DialError::Kind kind, const tcp::endpoint& addr, std::optional<base::Error> source = {}) {
  return to_error(DialError{kind, addr, {}, std::move(source)});
}

// Dial, introductions and the level check: the first steps of every exchange.
Task<base::Result<Dialled>> open(identity::PinStore pins, tcp::endpoint addr, const identity::Identity& id,
                                 const link::SelfIntro& intro, Clock& clock, link::Deadlines limits) {
  // `pins` is copied rather than moved, because it is read again below to name a node that refused
  // this machine.
  auto dialling = dial(pins, addr, id, clock, limits);
  auto dialled = co_await std::move(dialling);
  if (!dialled) co_return base::fail(std::move(dialled).error());
  const std::vector<fleet::NodeAddress> none;
  auto introducing = link::introduce(*dialled->stream, addr, intro, none, clock, limits);
  auto peer = co_await std::move(introducing);
  // Under TLS 1.3 a client can finish its handshake before the server has judged the client's
  // certificate, so a refusal may surface only here, while the introductions are exchanged.
  if (!peer) {
    // The node does not trust this machine: the handshake failing all the same, so that
    // the caller learns that, not that the node is unreachable.
    if (tls::refused_this_machine(peer.error())) {
      // The last message of the chain becomes the source of a fresh handshake error. The node's
      // pinned name rides on it as a `Distrusted` payload, so the refusal can be recognised
      // without parsing text.
      const std::string alert = peer.error().chain().back();
      reach::Distrusted by{identity::pinned_name(pins, dialled->node)};
      co_return base::fail(dial_failure(DialError::Kind::Handshake, addr, base::Error(alert).with_payload(std::move(by))));
    }
    co_return base::fail(std::move(peer).error());
  }
  if (auto capable = ensure_bench_capable(*peer, dialled->node); !capable) {
    co_return base::fail(std::move(capable).error());
  }
  co_return std::move(dialled).value();
}

}  // namespace

// Goes by wording: the phrase must appear in the source's own `message()`, so rewording it where
// it is produced turns this false without a compile error.
bool DialError::not_paired() const {
  return kind == Kind::Handshake && source && source->message().find("is not paired") != std::string::npos;
}

std::string to_string(const DialError& e) {
  const std::string addr = text_of(e.addr);
  const std::string source = e.source ? e.source->message() : std::string();
  switch (e.kind) {
    case DialError::Kind::Timeout: return link::did_not_answer(e.addr, e.timeout).message();
    case DialError::Kind::Connect: return fmt::format("connecting to {}: {}", addr, source);
    case DialError::Kind::HandshakeTimeout: return fmt::format("TLS handshake with {} timed out", addr);
    case DialError::Kind::Handshake: return fmt::format("TLS handshake with {}: {}", addr, source);
    case DialError::Kind::NoCertificate: return fmt::format("{} sent no certificate", addr);
    case DialError::Kind::Identity: return fmt::format("{}: {}", addr, source);
  }
  return addr;
}

// The text is made first, because `e` is moved into the payload at the end. With a source, the
// text is added to it as context, so the cause stays in the chain; without one, the text stands
// alone.
base::Error to_error(DialError e) {
  std::string text = to_string(e);
  base::Error out = e.source ? e.source->context(std::move(text)) : base::Error(std::move(text));
  return std::move(out).with_payload(std::move(e));
}

std::string to_string(const UnsupportedPeer& e) {
  return fmt::format(
      "{} ({}) speaks peer protocol {} and cannot carry bench frames (this build speaks up to {}); upgrade it", e.name,
      e.peer.short_form(), e.version_max, kBenchLevel);
}

base::Error to_error(UnsupportedPeer e) {
  std::string text = to_string(e);
  return base::Error(std::move(text)).with_payload(std::move(e));
}

std::string to_string(const AttachRefused& e) {
  return fmt::format("{} refused the attach: {}", text_of(e.addr), msg::bench::to_string(e.refusal));
}

base::Error to_error(AttachRefused e) {
  std::string text = to_string(e);
  return base::Error(std::move(text)).with_payload(std::move(e));
}

std::string debug_addr(const tcp::endpoint& addr) { return text_of(addr); }

// Prints a duration in the largest unit that gives a whole part of at least one, with trailing
// zeros of the fraction removed: 1,050,000 ns is too small for seconds, so it becomes "1.05ms".
std::string debug_duration(std::chrono::nanoseconds d) {
  struct Unit {
    std::uint64_t ns;
    const char* name;
    int digits;  // of the fraction
  };
  // The order from largest to smallest matters, since the first unit that fits is taken. `digits`
  // is the number of decimal places that reach down to one nanosecond, such as 6 for a
  // millisecond.
  constexpr Unit kUnits[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "\u00b5s", 3}, {1, "ns", 0}};
  // The sign is split off here, so the cast below sees no negative count.
  if (d.count() < 0) return fmt::format("-{}", debug_duration(-d));
  const auto n = static_cast<std::uint64_t>(d.count());
  for (const Unit& u : kUnits) {
    // Nanoseconds are accepted whatever the value, which is how zero comes out as "0ns".
    if (n < u.ns && u.ns != 1) continue;
    std::string out = fmt::format("{}", n / u.ns);
    if (u.digits > 0 && n % u.ns != 0) {
      // Padding with zeros on the left keeps the decimal places: in the 1,050,000 ns case the
      // remainder 50,000 becomes "050000" and is then trimmed to "05". The remainder is not zero
      // here, so the trim always finds a digit to stop at.
      std::string fraction = fmt::format("{:0{}}", n % u.ns, u.digits);
      fraction.erase(fraction.find_last_not_of('0') + 1);
      out += "." + fraction;
    }
    return out + u.name;
  }
  return "0ns";
}

namespace {

// Any readable one-line form will do for a nested error: its whole chain, quoted.
std::string debug_error(const base::Error& e) { return "Error(" + base::text::debug_str(e.alternate()) + ")"; }

// Builds `Name { a: x, b: y }`. The separator starts as the opening brace and turns into a comma
// after the first field, so an empty list gives the bare name without braces.
std::string fields(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> shown) {
  std::string out(name);
  const char* sep = " { ";
  for (const auto& [field, form] : shown) {
    out += sep;
    out += field;
    out += ": ";
    out += form;
    sep = ", ";
  }
  return shown.size() == 0 ? out : out + " }";
}

}  // namespace

// Shows just the fields that belong to the kind; where a kind has a source but none was set, it
// reads `None`.
std::string debug(const DialError& e) {
  using K = DialError::Kind;
  const std::string addr = debug_addr(e.addr);
  const std::string source = e.source ? debug_error(*e.source) : std::string("None");
  switch (e.kind) {
    case K::Timeout: return fields("Timeout", {{"addr", addr}, {"timeout", debug_duration(e.timeout)}});
    case K::Connect: return fields("Connect", {{"addr", addr}, {"source", source}});
    case K::HandshakeTimeout: return fields("HandshakeTimeout", {{"addr", addr}});
    case K::Handshake: return fields("Handshake", {{"addr", addr}, {"source", source}});
    case K::NoCertificate: return fields("NoCertificate", {{"addr", addr}});
    case K::Identity: return fields("Identity", {{"addr", addr}, {"source", source}});
  }
  return addr;
}

std::string debug(const AttachRefused& e) {
  return fields("AttachRefused", {{"addr", debug_addr(e.addr)},
                                  {"by", json::debug_string(e.by)},
                                  {"refusal", json::debug_string(e.refusal)}});
}

std::string debug(const UnsupportedPeer& e) {
  return fields("UnsupportedPeer", {{"name", json::debug_string(e.name)},
                                    {"peer", json::debug_string(e.peer)},
                                    {"version_max", json::debug_string(e.version_max)}});
}

Task<base::Result<Dialled>> dial(identity::PinStore pins, tcp::endpoint addr, const identity::Identity& id,
                                 Clock& clock, link::Deadlines limits) {
  // Any machine pinned here may answer: the bench commands name a node by address only.
  auto shared = tls::contexts_for(id);
  if (!shared) co_return base::fail(std::move(shared).error());
  auto stream = std::make_unique<TlsStream>(co_await asio::this_coro::executor, *(*shared)->client);
  // Must be installed before the handshake starts, because `accepted_peer` below reads back the
  // verdict it leaves.
  tls::use_verifier(stream->native_handle(), tls::PinnedPeerVerifier::pinned(std::move(pins), std::nullopt));
  tcp::socket& socket = stream->next_layer();

  auto connecting = bounded::connect(socket, addr);
  auto connected = co_await bounded::within(clock, limits.connect, socket, std::move(connecting));
  // Two results are nested here: an empty outer one means the limit ran out, and otherwise the
  // inner error code tells how the connect went, testing true when it failed. The handshake below
  // is read the same way.
  if (!connected) co_return base::fail(to_error(DialError{DialError::Kind::Timeout, addr, limits.connect, {}}));
  if (*connected) co_return base::fail(dial_failure(DialError::Kind::Connect, addr, tls::describe(*connected, nullptr)));
  error_code ignored;
  // Turns off Nagle's algorithm, so that small frames are not held back waiting for an
  // acknowledgement. A failure costs only latency and is ignored.
  socket.set_option(tcp::no_delay(true), ignored);

  // The name belongs to the client's first handshake message, so it has to be set before
  // `link::handshake`. It is the same constant whichever node is dialled: the pinned key, not the
  // host name, decides who answered.
  if (SSL_set_tlsext_host_name(stream->native_handle(), tls::kServerName) != 1) {
    co_return base::fail(base::Error("building a server name"));
  }
  auto shaking = link::handshake(*stream, TlsStream::client);
  auto shook = co_await bounded::within(clock, limits.handshake, socket, std::move(shaking));
  if (!shook) co_return base::fail(dial_failure(DialError::Kind::HandshakeTimeout, addr));
  if (*shook) {
    co_return base::fail(
        dial_failure(DialError::Kind::Handshake, addr, tls::describe(*shook, stream->native_handle())));
  }
  // The verifier proved the key during the handshake; without its verdict there was no certificate.
  auto who = tls::accepted_peer(stream->native_handle());
  if (!who) co_return base::fail(dial_failure(DialError::Kind::NoCertificate, addr));
  // The node id is the one settled in the handshake, not one the peer states in its introduction.
  co_return Dialled{std::move(stream), who->id};
}

// A level equal to `kBenchLevel` is enough. The error takes the name from the peer's introduction
// but the id from the handshake.
base::Status ensure_bench_capable(const link::PeerIntro& intro, const fleet::NodeId& node) {
  if (intro.level() >= kBenchLevel) return {};
  return base::fail(to_error(UnsupportedPeer{intro.name, node, intro.level()}));
}

Task<base::Result<Replied>> request(identity::PinStore pins, tcp::endpoint addr, const identity::Identity& id,
                                    const link::SelfIntro& intro, const msg::bench::BenchReq& req,
                                    runtime::SharedClock clock, Limits limits) {
  auto opening = open(std::move(pins), addr, id, intro, *clock, limits.dial);
  auto opened = co_await std::move(opening);
  if (!opened) co_return base::fail(std::move(opened).error());
  TlsStream& stream = *opened->stream;
  const PeerFrame out{PeerFrame::Bench{req}};
  auto writing = wire::write_frame(stream, out);
  if (auto sent = co_await std::move(writing); !sent) co_return base::fail(std::move(sent).error());

  // One instant for every read: vitals frames do not buy the node more time.
  const Clock::time_point at = clock->now() + limits.reply;
  // Frames are counted as well as timed: a node that sends nothing but vitals is given up on after
  // `kReplyFrames` of them, even with time left.
  for (int read = 1; read <= kReplyFrames; ++read) {
    auto reading = bounded::read_frame_until(stream, *clock, at);
    auto got = co_await std::move(reading);
    // An empty outer result is the time limit; the inner one is the outcome of the read itself,
    // and holds the frame on success.
    if (!got) {
      co_return base::fail(base::Error::format("{} did not answer the bench request within {}", text_of(addr),
                                               link::duration_text(limits.reply)));
    }
    if (!*got) co_return base::fail(std::move(*got).error());
    PeerFrame frame = std::move(**got);
    if (auto* reply = std::get_if<PeerFrame::BenchReply>(&frame.v)) {
      // The reply is returned whatever it says, so a refusal by the node is a successful result
      // here and the caller has to look inside it.
      co_return Replied{opened->node, std::move(reply->rep)};
    }
    if (!std::holds_alternative<PeerFrame::Vitals>(frame.v)) {
      co_return base::fail(base::Error::format("expected a bench reply from {}, got {}", text_of(addr), frame));
    }
  }
  co_return base::fail(
      base::Error::format("{} kept sending vitals instead of answering the bench request", text_of(addr)));
}

// Returns as soon as the attach request is written, without waiting for an answer: a refusal by
// the node shows up only in `next_event`.
Task<base::Result<AttachStream>> attach(identity::PinStore pins, tcp::endpoint addr, const identity::Identity& id,
                                        const link::SelfIntro& intro, const msg::bench::JobId& job,
                                        std::uint64_t from_seq, runtime::SharedClock clock, Limits limits) {
  auto opening = open(std::move(pins), addr, id, intro, *clock, limits.dial);
  auto opened = co_await std::move(opening);
  if (!opened) co_return base::fail(std::move(opened).error());
  const PeerFrame out{PeerFrame::Bench{msg::bench::BenchReq{msg::bench::BenchReq::Attach{job, from_seq}}}};
  auto writing = wire::write_frame(*opened->stream, out);
  if (auto sent = co_await std::move(writing); !sent) co_return base::fail(std::move(sent).error());
  co_return AttachStream(std::move(opened->stream), addr, opened->node, from_seq, std::move(clock), limits.idle);
}

// `last_seq_` starts one below the number asked for: with `from_seq` 8 it is 7, so event 8 counts
// as the next one and 7 or lower as a replay. Zero is kept as zero, since subtracting would wrap
// around.
AttachStream::AttachStream(link::Link link, tcp::endpoint addr, fleet::NodeId node, std::uint64_t from_seq,
                           runtime::SharedClock clock, runtime::Clock::duration idle)
    : link_(std::move(link)),
      addr_(std::move(addr)),
      node_(node),
      last_seq_(from_seq == 0 ? 0 : from_seq - 1),
      clock_(std::move(clock)),
      idle_(idle) {}

// Gives the next event, an empty optional once the job is done, or an error. Vitals, heartbeats
// and replayed events are passed over inside the loop, so one call may read many frames.
Task<base::Result<std::optional<msg::bench_event::BenchEvent>>> AttachStream::next_event() {
  using msg::bench_event::BenchEvent;
  using msg::bench_event::EventKind;
  // Once the end was seen, further calls report it again without touching the connection.
  if (done_) co_return std::optional<BenchEvent>();
  for (;;) {
    // Each frame, skipped ones included, gets a fresh limit: anything the node sends keeps
    // the stream alive.
    const Clock::time_point at = clock_->now() + idle_;
    auto reading = bounded::read_frame_until(*link_, *clock_, at);
    auto got = co_await std::move(reading);
    if (!got) {
      co_return base::fail(base::Error::format("{} went silent for {} on an attached job (last seq {})",
                                               text_of(addr_), link::duration_text(idle_), last_seq_));
    }
    if (!*got) co_return base::fail(std::move(*got).error());
    PeerFrame frame = std::move(**got);
    if (std::holds_alternative<PeerFrame::Vitals>(frame.v)) continue;
    if (auto* carried = std::get_if<PeerFrame::BenchEvent>(&frame.v)) {
      BenchEvent& event = carried->event;
      if (const auto* beat = std::get_if<EventKind::Heartbeat>(&event.kind.v)) {
        // Covers attaching past the final event, when no `done` event is left to come. With
        // `last_seq_` 5, a done heartbeat with `seq_high` 5 ends the stream, while one with 7
        // means that events 6 and 7 are still due, so reading goes on.
        if (beat->state == msg::bench::JobState::Done && beat->seq_high <= last_seq_) {
          done_ = true;
          co_return std::optional<BenchEvent>();
        }
        continue;
      }
      if (event.seq <= last_seq_) continue;  // a replay of what was handed out already
      // While `last_seq_` is 0 the first event may carry any number. After that a gap is an error:
      // with 4 handed out, event 6 fails and the message says to re-attach from 5. `last_seq_` is
      // left unchanged, so it still marks the last event delivered.
      if (last_seq_ != 0 && event.seq != last_seq_ + 1) {
        co_return base::fail(base::Error::format("{} skipped from seq {} to {} \u2014 re-attach from {}", text_of(addr_),
                                                 last_seq_, event.seq, last_seq_ + 1));
      }
      last_seq_ = event.seq;
      // The `done` event itself is still handed out; the call after it reports the end.
      if (std::holds_alternative<EventKind::Done>(event.kind.v)) done_ = true;
      co_return std::optional<BenchEvent>(std::move(event));
    }
    // A refusal becomes a typed error that callers can pick out by its payload. Another kind of
    // reply falls through to the unexpected-frame error below.
    if (const auto* reply = std::get_if<PeerFrame::BenchReply>(&frame.v)) {
      if (const auto* refused = std::get_if<msg::bench::BenchRep::Refused>(&reply->rep.v)) {
        co_return base::fail(to_error(AttachRefused{addr_, refused->by, refused->refusal}));
      }
    }
    co_return base::fail(base::Error::format("expected a bench event from {}, got {}", text_of(addr_), frame));
  }
}

}  // namespace peer::bench
