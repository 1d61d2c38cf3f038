/*
 * Edits the pin store that says which machines this one trusts and with which rights, and pairs
 * with new machines. Commands that take a fingerprint go through `look_up`, which checks the text,
 * opens the store and narrows the prefix to exactly one pin before a change is written. `add` runs
 * in a fixed order: code, identity, addresses, the exchange over the network, then the person's
 * answer; a pin is recorded only after a yes. Failures return as errors, and the text that reports
 * a change is printed once the store call has succeeded.
 */
#include "cli/commands/peer.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent/identity/pinning.hpp"
#include "agent/pairing/client.hpp"
#include "agent/pairing/code.hpp"
#include "agent/fleet/reach.hpp"
#include "agent/runtime/runtime.hpp"
#include "base/may_block.hpp"
#include "cli/commands/bench/address.hpp"
#include "cli/commands/confirm.hpp"
#include "base/text.hpp"
#include "cli/commands/columns.hpp"
#include "core/config.hpp"
#include "core/discovery.hpp"
#include "core/ports.hpp"
#include "core/logs.hpp"

namespace commands::peer {

namespace {

constexpr const char* kNo = "\u2014";

// A pinned name is cleaned already, but the file may have been edited by hand, and a
// cleaned name may still hold bidirectional controls that reorder a terminal line.
std::string shown(const fleet::DisplayName& name) { return logs::sanitize(name.str()); }

// Ensures the configuration directory before the store is opened in it. Even `list`, which only
// reads pins, goes through this step.
base::Result<identity::PinStore> store_of(const Context& c) {
  std::filesystem::path dir = BASE_TRY(c.config_dir);
  BASE_TRY(config::ensure_config_dir(dir));
  return identity::PinStore::in(dir);
}

std::string row(std::string_view name, std::string_view fingerprint, std::string_view paired, std::string_view control,
                std::string_view bench) {
  // Names and the fingerprint get 20 characters each; the last column is left unpadded so that a
  // row does not end in filler blanks.
  return fmt::format("{}  {}  {}  {}  {}\n", columns::pad(name, 20), columns::pad(fingerprint, 20),
                     columns::pad(paired, 12), columns::pad(control, 8), bench);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The matched pin together with the store it was found in, so that the caller writes through that
// same store.
struct Found {
  identity::PinStore store;
  fleet::NodeId id;
  fleet::DisplayName name;
};

// The typed text is judged before the state directory is made: a refused name changes nothing.
base::Result<Found> look_up(const Context& c, std::string_view typed) {
  BASE_TRY(check_node_text(typed));
  identity::PinStore store = BASE_TRY(store_of(c));
  auto [id, name] = BASE_TRY(find_node(store, typed));
  return Found{std::move(store), id, std::move(name)};
}

// Selects which of a pin's two flags `change_right` writes, and which wording it prints.
enum class Right { Control, Bench };

// One grant or revocation, and the lines that tell the user what it means.
base::Status change_right(const Context& c, const args::PeerNodeArgs& a, Right right, bool granted) {
  auto [store, id, pinned] = BASE_TRY(look_up(c, a.node));
  const std::string name = shown(pinned);
  // The lookup and this write are separate steps, so the pin may be gone by now, for instance
  // after a `peer remove` in another terminal. The setters' result tells, and the command then
  // fails instead of announcing a right that was not stored.
  bool present = right == Right::Control ? BASE_TRY(store.set_controller(id, granted))
                                         : BASE_TRY(store.set_bench(id, granted));
  if (!present) {
    return base::fail(base::Error::format("{} disappeared from the pin store before the {} was written", name,
                                          granted ? "grant" : "revocation"));
  }
  const std::string who = fmt::format("{} ({})", name, id.short_form());
  const std::string short_id = id.short_form();
  std::string out;
  if (right == Right::Control && granted) {
    out = fmt::format(
        "Granted control to {}.\n"
        "It may now start, stop, and inspect launches on this machine,\n"
        "and ask this machine to forward those verbs to its own peers.\n"
        "Withdraw with `corvanectl peer revoke-control {}`.\n",
        who, short_id);
  } else if (right == Right::Control) {
    out = fmt::format(
        "Revoked control from {}.\n"
        "The machine stays paired; control is refused on its next request.\n",
        who);
  } else if (granted) {
    out = fmt::format(
        "Granted bench to {}.\n"
        "It may now have this machine build its configured Corvane Engine checkout at a\n"
        "commit the trusted remote already has, run one certification gate from\n"
        "it, and take the records back. It gains no control over launches.\n"
        "Withdraw with `corvanectl peer revoke-bench {}`.\n",
        who, short_id);
  } else {
    out = fmt::format(
        "Revoked bench from {}.\n"
        "The machine stays paired; a running job finishes, a new one is refused.\n",
        who);
  }
  c.host.out(out);
  return {};
}

}  // namespace

// The temporary string lives until the end of the full expression, so the view into it stays valid
// for the comparison. An empty `lowered` would match any id; `find_node` rules that out by running
// `check_node_text` first.
bool id_has_prefix(const fleet::NodeId& id, std::string_view lowered) {
  return std::string_view(id.to_string()).starts_with(lowered);
}

std::string comparable_form(std::string_view typed) {
  std::string lowered = base::text::to_lowercase(typed);
  // The grouped form `peer list` and every printed command show: groups of four digits
  // joined by "-", or any prefix of that. Anything else is compared as it was typed.
  bool grouped = lowered.find('-') != std::string::npos;
  // Positions 4, 9, 14 and so on have to be dashes and the rest hex digits. "D400-D98" passes and
  // becomes "d400d98"; "d40-0d98" fails at position 3, keeps its dash and so matches no id, since
  // ids are compared as plain digits.
  for (std::size_t i = 0; grouped && i < lowered.size(); ++i)
    grouped = i % 5 == 4 ? lowered[i] == '-' : is_hex(lowered[i]);
  if (grouped) std::erase(lowered, '-');
  return lowered;
}

// Returns none, one or several ids without judging the number; `find_node` turns anything but a
// single match into an error.
std::vector<fleet::NodeId> matching_node_ids(const identity::Pins& pins, std::string_view typed) {
  const std::string lowered = comparable_form(typed);
  std::vector<fleet::NodeId> out;
  for (const auto& [id, pin] : pins) {
    if (id_has_prefix(id, lowered)) out.push_back(id);
  }
  return out;
}

base::Status check_node_text(std::string_view typed) {
  // Counts hex digits anywhere in the text and does not check its form. "box-dead" holds five and
  // passes, then fails later as matching no paired machine.
  const auto digits = static_cast<std::size_t>(std::count_if(typed.begin(), typed.end(), is_hex));
  if (digits >= kShortestPrefix) return {};
  const std::string give = fmt::format(
      "give its fingerprint as `corvanectl peer list` shows it, or at least its first {} hex digits", kShortestPrefix);
  // The cases run from least to most typed: blank text, then text without a hex digit such as "my
  // host", then too few digits, such as "d4". The first two both have a count of zero, so the
  // blank test has to come first.
  if (base::text::trim(typed).empty()) return base::fail(base::Error::format("no machine was named: {}", give));
  const std::string shown_typed = base::text::debug_str(typed);
  if (digits == 0) return base::fail(base::Error::format("{} is not a fingerprint: {}", shown_typed, give));
  return base::fail(base::Error::format("{} is too short to name a machine: {}", shown_typed, give));
}

base::Result<std::pair<fleet::NodeId, fleet::DisplayName>> find_node(const identity::PinStore& store,
                                                                     std::string_view typed) {
  // Repeated here although `look_up` has already run it, so that a direct caller cannot search
  // with an empty prefix either.
  BASE_TRY(check_node_text(typed));
  identity::Pins pins = BASE_TRY(store.load());
  std::vector<fleet::NodeId> found = matching_node_ids(pins, typed);
  if (found.empty()) {
    return base::fail(base::Error::format(
        "no paired machine matches {}; `corvanectl peer list` shows each paired machine's fingerprint", typed));
  }
  // An ambiguous prefix is refused rather than settled by taking the first match, because the
  // caller may be about to remove a machine or grant it a right.
  if (found.size() > 1) {
    std::string candidates;
    for (const auto& id : found)
      candidates += fmt::format("{}{} ({})", candidates.empty() ? "" : ", ", shown(pins.at(id).name), id.short_form());
    return base::fail(
        base::Error::format("{} matches {} machines; use more characters: {}", typed, found.size(), candidates));
  }
  // Exactly one id is left, and it came from this same `pins`, so both lookups find their entry.
  return std::pair{found.front(), pins.at(found.front()).name};
}

std::uint64_t unix_now(io::context::HostContext& host) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(host.now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the cast to unsigned would turn into an
  // enormous time.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The divisions round down, so an age is never overstated: 59 is "just now", 119 is "1 min ago",
// 86399 is "23 h ago", 2591999 is "29 d ago" and 2592000 is "1 mo ago".
std::string age(std::uint64_t s) {
  if (s < 60) return "just now";
  if (s < 3600) return fmt::format("{} min ago", s / 60);
  if (s < 86400) return fmt::format("{} h ago", s / 3600);
  if (s < 2592000) return fmt::format("{} d ago", s / 86400);
  return fmt::format("{} mo ago", s / 2592000);
}

base::Result<std::string> check_code(std::string_view code) {
  if (auto digits = pairing::typed_code(code)) return std::move(*digits);
  const std::size_t chars = base::text::char_count(code);
  // Reached only once the code was refused. At 8 characters the length is right, so the characters
  // get the blame, as with "1234567x"; otherwise the length is named, as 7 for "1234567".
  std::string why = chars == 8 ? std::string("every character has to be a digit")
                               : fmt::format("this one is {} character(s)", chars);
  return base::fail(base::Error::format(
      "a pairing code is 8 digits, and {}. Read it off `corvanectl agent pair` on the machine you are adding.", why));
}

namespace {

void show_pins(const Context& c, const identity::Pins& pins) {
  if (pins.empty()) {
    c.host.out(kEmptyGuide);
    return;
  }
  const std::uint64_t now = unix_now(c.host);
  std::string out = row("NAME", "FINGERPRINT", "PAIRED", "CONTROL", "BENCH");
  for (const auto& [id, pin] : pins) {
    // A pairing time ahead of the clock, as after the clock was set back, would wrap in the
    // unsigned subtraction; it counts as 0 and shows as "just now".
    const std::uint64_t secs = now > pin.paired_at ? now - pin.paired_at : 0;
    out += row(shown(pin.name), id.short_form(), age(secs), pin.controller ? "yes" : kNo, pin.bench ? "yes" : kNo);
  }
  c.host.out(out);
}

}  // namespace

base::Status list(const Context& c) {
  identity::PinStore store = BASE_TRY(store_of(c));
  auto loaded = store.load();
  if (loaded) {
    show_pins(c, *loaded);
    return {};
  }
  // Refused for its mode, the file is still shown, as the refusal's advice says, for the
  // user to check before making it private; nothing here trusts it. Any other fault is said
  // as the agent and `doctor` say it, with the step that fixes it.
  const identity::PinsFault* fault = loaded.error().find<identity::PinsFault>();
  // `fault` is null when the error carries no `PinsFault`, so it has to be tested before it is
  // read.
  if (!fault || *fault != identity::PinsFault::OpenToOthers)
    return base::fail(base::Error(identity::unusable_text(store, loaded.error())));
  show_pins(c, BASE_TRY(identity::read_for_review(store)));
  const std::string path = store.path.string();
  // The command still fails after printing the table, so a script does not take the untrusted list
  // for a normal one.
  return base::fail(base::Error::format(
      "{} is writable by other accounts, so this machine trusts none of the machines listed until you run `chmod "
      "600 {}`; then remove any you did not pair with `corvanectl peer remove <fingerprint>`.",
      path, path));
}

std::vector<std::string> split_target(std::string_view target) {
  std::vector<std::string> pieces;
  while (true) {
    auto comma = target.find(',');
    std::string_view piece = base::text::trim(target.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    // Tested after the piece is stored, so the text behind the last comma is kept. "a, ,b" gives
    // "a" and "b"; "a," goes round once more with an empty rest, which is dropped.
    if (comma == std::string_view::npos) break;
    target.remove_prefix(comma + 1);
  }
  return pieces;
}

base::Result<std::vector<discovery::SocketAddress>> resolve_target(std::string_view target,
                                                                   const bench::address::Resolvers& via,
                                                                   const bench::address::SystemLookup& system) {
  std::vector<discovery::SocketAddress> addresses;
  std::string unresolved;
  for (const auto& piece : split_target(target)) {
    auto resolved = bench::address::resolve_typed(piece, ports::kPeer, via, system);
    // Its error names the piece already ("resolving {}: …").
    if (!resolved) unresolved += fmt::format("{}{:#}", unresolved.empty() ? "" : "; ", resolved.error());
    else addresses.insert(addresses.end(), resolved->begin(), resolved->end());
  }
  // One usable address is enough: failures of other pieces are then dropped without a message, and
  // they are reported only when no piece gave an address.
  if (!addresses.empty()) return addresses;
  // No address and no failure either: the target held no piece at all, as with ",", or its pieces
  // resolved to empty lists.
  if (unresolved.empty()) {
    return base::fail(base::Error::format(
        "{} resolved to no addresses. Check the name, or give the machine's IP address.", target));
  }
  return base::fail(base::Error::format(
      "could not find the machine to pair with \u2014 {}. Check the name, or give the machine's IP address.",
      unresolved));
}

// The attached payload lets a caller recognise the never-reached case by type instead of by
// matching the message text.
base::Error unreachable(const std::string& attempts, std::uint16_t port) {
  return base::Error::format(
             "could not reach that machine \u2014 nothing answered on its peer port.\n  {:#}\n"
             "The code was never presented, so it is still good.\nOn THAT machine, check that "
             "`corvanectl agent pair` is still waiting, or that its agent is running (`corvanectl "
             "agent status`), and that port {} is open to this one.\nCheck, too, that the address is "
             "right.",
             ::peer::reach::never_reached_error().context(attempts), port)
      .with_payload(::peer::reach::NeverReached{});
}

base::Result<PairedAt> pair_any_address(const std::vector<discovery::SocketAddress>& addresses,
                                        const PairingContext& p) {
  auto clock = runtime::std_clock();
  // Blocks this thread until the walk over the addresses ends; `clock` is a local that outlives
  // the call, so passing it by reference is sound.
  auto walk = p.runtime.block_on(::peer::join::pair_any(addresses, p.pins, p.id, p.code, *clock, p.hello, nullptr, {},
                                                       p.passed_over));
  if (walk.outcome) return PairedAt{std::move(*walk.outcome), walk.answered};
  std::string attempts;
  for (const auto& f : walk.failures) attempts += (attempts.empty() ? "" : "; ") + f;
  // Separates silence everywhere from a machine that answered and then failed to pair. Only the
  // first case may tell the user that the code was never presented and is still good.
  if (walk.none_answered) {
    // Said as `agent install --join` says it. The target is not named again: each attempt
    // names its address.
    const std::uint16_t port = addresses.empty() ? ports::kPeer : addresses.front().port;
    return base::fail(unreachable(attempts, port));
  }
  return base::fail(base::Error::format("could not pair with {} \u2014 {}", p.target, attempts));
}

// The code is checked before the store is opened, so a mistyped one changes nothing on disk. A
// declined verification returns success, since the person's no is a valid outcome and not a fault.
base::Status add(const Context& c, const args::PeerAddArgs& a) {
  const std::string code = BASE_TRY(check_code(a.code));
  identity::PinStore store = BASE_TRY(store_of(c));
  // The identity is loaded from the directory that holds the pin file, and created there on first
  // use.
  auto id = std::make_shared<const identity::Identity>(BASE_TRY(identity::Identity::load_or_create(store.path.parent_path())));

  std::vector<discovery::SocketAddress> addresses = BASE_TRY(resolve_target(a.target));

  std::optional<runtime::Runtime> rt;
  try {
    base::may_block::serving_nobody();
    rt.emplace(1);
  } catch (const std::exception& e) {
    // Starting the runtime reports failure by throwing; it is turned into an error here because
    // this command reports through its status.
    return base::fail(base::Error(e.what()).context("starting a runtime"));
  }
  auto passed_over = [&c](const discovery::SocketAddress&, const base::Error& e) {
    c.host.out(::peer::join::passed_over_text(e));
  };
  // The context takes its own copy of `store`, which leaves the local one usable for recording the
  // pin below.
  PairingContext pairing{*rt, store, id, code, ::peer::pair::own_hello(c.host.env()), a.target, passed_over};
  auto paired = pair_any_address(addresses, pairing);
  // The runtime is ended before the prompt, so it does not stay up while the person compares the
  // words. `pairing` still refers to it and must not be used from here on.
  rt.reset();
  if (!paired) return base::fail(std::move(paired).error());
  const ::peer::pair::PairingOutcome& outcome = paired->outcome;
  const fleet::DisplayName name(outcome.name);

  c.host.out(fmt::format(
      "\n"
      "  Verification words:  {}\n"
      "\n"
      "  `corvanectl agent pair` on {} is showing the same words.\n"
      "  If it is showing something else, something is relaying this\n"
      "  connection \u2014 press Ctrl-C now and nothing will be trusted.\n"
      "\n"
      "  Do they match? [y/N] ",
      outcome.words, confirm::shown(name)));
  // If the answer cannot be read, the command returns here, before the pin is written, so a broken
  // input trusts nobody.
  std::string answer = BASE_TRY(confirm::read_answer(c));
  if (!confirm::is_yes(answer)) {
    c.host.out("Nothing was trusted.\n");
    return {};
  }
  // The first write of the new peer to the store, placed after the yes. It also receives the
  // address that answered, which may be any of those tried and not just the first.
  BASE_TRY(fleet::pinning::record_pairing(store, outcome.node, outcome.public_key, name, unix_now(c.host),
                                          paired->answered.ip, false));
  c.host.out(confirm::paired_lines(name, outcome.node));
  return {};
}

base::Status remove(const Context& c, const args::PeerNodeArgs& a) {
  auto [store, id, name] = BASE_TRY(look_up(c, a.node));
  BASE_TRY(store.remove(id));
  // `name` comes from the lookup before the removal, so it can still be printed once the pin is
  // gone.
  c.host.out(
      fmt::format("Unpaired {} ({}).\nIt will be refused on its next connection.\n", shown(name), id.short_form()));
  return {};
}

// This and the three commands below differ only in the right and the direction they pass; lookup,
// write and messages are shared in `change_right`.
base::Status grant_control(const Context& c, const args::PeerNodeArgs& a) {
  return change_right(c, a, Right::Control, true);
}
base::Status revoke_control(const Context& c, const args::PeerNodeArgs& a) {
  return change_right(c, a, Right::Control, false);
}
base::Status grant_bench(const Context& c, const args::PeerNodeArgs& a) {
  return change_right(c, a, Right::Bench, true);
}
base::Status revoke_bench(const Context& c, const args::PeerNodeArgs& a) {
  return change_right(c, a, Right::Bench, false);
}

}  // namespace commands::peer
