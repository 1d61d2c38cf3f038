/*
 * Takes the answering side of a pairing from opening a port to storing the other machine's key.
 * `run` listens before it prints the code, so a code is shown only once there is a listener for
 * it. It then blocks on a one-thread runtime until the pairing wait ends, gives up the port and
 * the runtime, and puts the verification words to the person. The other functions here supply the
 * printed texts: `hint_hosts` feeds `display_addresses`, whose result goes into `code_text`, while
 * `bind_refusal` explains a failed listen.
 */
#include "cli/commands/agentpair.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "agent/discovery/fabric.hpp"
#include "agent/identity/pinning.hpp"
#include "agent/pairing/code.hpp"
#include "agent/pairing/wait.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/sockets.hpp"
#include "base/may_block.hpp"
#include "cli/commands/confirm.hpp"
#include "cli/commands/peer.hpp"
#include "core/config.hpp"
#include "core/io/fs.hpp"
#include "core/platform.hpp"
#include "core/ports.hpp"

namespace commands::agentpair {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

}  // namespace

// Keeps the order `fabric::reachable_addresses` gives and only drops entries. A null `interfaces`,
// a failed read and a list with nothing usable all end in the same fallback, so the result has at
// least one entry and the printed command has a host to name.
std::vector<std::string> hint_hosts(const Context& c) {
  std::vector<std::string> hosts;
  if (c.interfaces) {
    if (auto raw = c.interfaces->raw_interfaces(); raw.ok()) {
      for (const auto& a : fabric::reachable_addresses(*raw)) {
        if (a.class_ == fleet::LinkClass::Virtual || a.class_ == fleet::LinkClass::Loopback) continue;
        hosts.push_back(a.addr);
      }
    }
  }
  if (hosts.empty()) hosts.push_back(platform::hostname_or(c.host.env(), "<this-machine>"));
  return hosts;
}

namespace {

// The separator goes in front of a part once `out` holds text, so "a" and "b" with "," give "a,b"
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Returns nothing when the acceptor is listening, else the first error: each step runs only while
// `ec` is clear, so a later step cannot overwrite the cause.
std::optional<std::error_code> bind_all(tcp::acceptor& acceptor, std::uint16_t port) {
  boost::system::error_code ec;
  const tcp::endpoint where(asio::ip::address_v4::any(), port);
  // The option has to be set between open and bind, since it affects the bind itself.
  if (!(ec = runtime::open_cloexec(acceptor, where.protocol()))) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::error_code(ec);
  return std::nullopt;
}

}  // namespace

// With port 9000 (when that is not `kPeer`), "box" becomes "box:9000" and "fe80::1" becomes
// "[fe80::1]:9000". A host that already starts with a bracket is not bracketed again.
std::string display_address(std::string_view host, std::uint16_t port) {
  if (port == ports::kPeer) return std::string(host);
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::vector<std::string> display_addresses(const std::vector<std::string>& hosts, std::uint16_t port) {
  std::vector<std::string> out;
  out.reserve(hosts.size());
  for (const auto& h : hosts) out.push_back(display_address(h, port));
  return out;
}

// A false `agent_answered` means only that the probe got no answer, not that no agent runs, so
// that text has to offer both explanations.
base::Error bind_refusal(std::uint16_t port, bool agent_answered, std::error_code cause) {
  std::string text;
  if (agent_answered) {
    text = fmt::format(
        "could not bind the peer port {}: this machine's agent is already running and holds it.\n"
        "\n"
        "That agent adds machines through its own join window, not through this command. On the machine you want "
        "to add this one FROM, open the control page and use \"Show me how\" \u2014 it hands you one line to run "
        "here.\n"
        "\n"
        "This command is for a machine whose agent is not running yet.",
        port);
  } else {
    text = fmt::format(
        "could not bind the peer port {}. Either this machine's agent holds it \u2014 it binds the same port, and "
        "one installed with `--no-browser` or a custom `--port` will not have answered the probe above \u2014 or "
        "another `corvanectl agent pair` is already waiting.\n"
        "\n"
        "If you installed an agent on THIS machine, it is almost certainly the agent: add machines through its "
        "join window instead \u2014 open the control page on the machine you are adding this one FROM and use "
        "\"Show me how\". If you did not, look for the other `corvanectl agent pair`.",
        port);
  }
  // The system's own error stays as the cause, with the explanation added to it as context.
  return io::fs::os_error(cause).context(std::move(text));
}

std::string code_text(const pairing::PairingCode& code, const std::vector<std::string>& shown_hosts,
                      const pairing::WaitLimits& limits) {
  // The cast drops fractions, so a limit of 1500 ms would be shown as 1 second.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(limits.whole).count();
  return fmt::format(
      "\n"
      "  Pairing code:  {}\n"
      "\n"
      "  On the other machine, run:\n"
      "      corvanectl peer add {} --code {}\n"
      "\n"
      "  This code is good for {} seconds and for {} attempts.\n"
      "  Waiting\u2026\n",
      code.grouped(), joined(shown_hosts, ","), code.text(), whole, limits.attempts);
}

base::Status run(const Context& c, const args::AgentPairArgs& a) {
  std::filesystem::path dir = BASE_TRY(c.config_dir);
  // The directory has to exist before the identity is loaded or created in it.
  BASE_TRY(config::ensure_config_dir(dir));
  auto id = std::make_shared<const identity::Identity>(BASE_TRY(identity::Identity::load_or_create(dir)));
  const identity::PinStore pins = identity::PinStore::in(dir);
  const pairing::PairingCode code = pairing::PairingCode::generate();

  // Optional so that it can be built inside the `try` and destroyed before the question is asked.
  std::optional<runtime::Runtime> rt;
  try {
    base::may_block::serving_nobody();
    rt.emplace(1);
  } catch (const std::exception& e) {
    return base::fail(base::Error(e.what()).context("starting a runtime"));
  }
  // Dropped before the runtime's I/O context, which it was made on.
  std::optional<tcp::acceptor> acceptor(std::in_place, rt->executor());
  if (auto refused = bind_all(*acceptor, a.port)) {
    // The probe runs only after a failed bind and just picks the wording of the refusal; it can
    // add up to 300 ms.
    const bool agent = c.host.port_answers(ports::kBrowser, std::chrono::milliseconds(300));
    return base::fail(bind_refusal(a.port, agent, *refused));
  }

  // One object serves both the printed text and the wait, so the limits shown are the limits
  // passed on.
  const pairing::WaitLimits limits;
  c.host.out(code_text(code, display_addresses(hint_hosts(c), a.port), limits));

  auto clock = runtime::std_clock();
  // Progress lines go to the error stream, apart from the code and the question on the output
  // stream.
  auto say = [&c](std::string_view line) { c.host.err(std::string(line) + "\n"); };
  auto waited = rt->block_on(pairing::wait_for_pairing(*acceptor, *id, pins, code.text(),
                                                       ::peer::pair::own_hello(c.host.env()), *clock, limits, say));
  // The port is let go before the person is asked.
  acceptor.reset();
  rt.reset();
  // Checked only after the port and the runtime are released, so a failed wait goes through the
  // same teardown as a successful one.
  if (!waited) return base::fail(std::move(waited).error());
  const ::peer::pair::PairingOutcome& outcome = *waited;

  c.host.out(fmt::format(
      "\n"
      "  Verification words:  {}\n"
      "\n"
      "  The other machine is showing the same words. If it is not,\n"
      "  answer no \u2014 something is relaying this connection.\n"
      "\n"
      "  Do they match? [y/N] ",
      outcome.words));
  std::string answer = BASE_TRY(confirm::read_answer(c));
  // Declining is a normal end: the command returns success and skips `record_pairing`.
  if (!confirm::is_yes(answer)) {
    c.host.out("Nothing was trusted.\n");
    return {};
  }
  const fleet::DisplayName name(outcome.name);
  // A failure to record returns here, so the lines saying that the machines are paired are printed
  // only after the record was made.
  BASE_TRY(fleet::pinning::record_pairing(pins, outcome.node, outcome.public_key, name, commands::peer::unix_now(c.host),
                                          std::nullopt, false));
  c.host.out(confirm::paired_lines(name, outcome.node));
  return {};
}

}  // namespace commands::agentpair
