#include "cli/args/peer.hpp"

namespace args {

void PeerAddArgs::register_args(Command& c) {
  c.group("PeerAddArgs");
  c.arg(positional("target", "Host or host:port of the machine to pair with"));
  Arg code = option("code", Kind::Text, "The eight digits shown by `corvanectl agent pair` on that machine");
  code.required = true;
  c.arg(code);
}

base::Result<PeerAddArgs, ReadError> PeerAddArgs::from_matches(const Matches& m) {
  PeerAddArgs a;
  a.target = BASE_TRY(m.text("target"));
  a.code = BASE_TRY(m.text("code"));
  return a;
}

void PeerNodeArgs::register_args(Command& c) {
  c.group("PeerNodeArgs");
  c.arg(positional("node", "Fingerprint, or a unique prefix of one"));
}

base::Result<PeerNodeArgs, ReadError> PeerNodeArgs::from_matches(const Matches& m) {
  return PeerNodeArgs{BASE_TRY(m.text("node"))};
}

void PeerCommand::register_subcommands(Command& peer) {
  peer.subcommand("list", "List machines this one trusts, and those it can see");
  Command add = peer.subcommand("add", "Pair with a machine by address, using a code read off that machine");
  PeerAddArgs::register_args(add);
  const std::pair<const char*, const char*> node_commands[] = {
      {"remove", "Drop trust in a machine. Takes effect on its next connection"},
      {"grant-control",
       "Let a paired machine drive this one's launch surface, as its own browser would. Consent to remote stop must "
       "be said, not implied by pairing"},
      {"revoke-control", "Withdraw that grant. Takes effect on the machine's next connection"},
      {"grant-bench",
       "Let a paired machine submit benchmark jobs here: build this machine's configured Corvane Engine checkout at a "
       "commit its remote already has, run one certification gate, and take the records. A stronger right than "
       "control \u2014 it runs code from a git history on this box \u2014 and a separate one: neither grant implies "
       "the other"},
      {"revoke-bench", "Withdraw the bench grant. Takes effect on the machine's next request"},
  };
  for (const auto& [name, help] : node_commands) {
    Command c = peer.subcommand(name, help);
    PeerNodeArgs::register_args(c);
  }
}

base::Result<PeerCommand, ReadError> PeerCommand::from_matches(const Matches& m) {
  const auto [name, sm] = BASE_TRY(m.required_subcommand());
  if (name == "list") return PeerCommand{List{}};
  if (name == "add") return PeerCommand{Add{BASE_TRY(PeerAddArgs::from_matches(sm))}};
  if (name == "remove") return PeerCommand{Remove{BASE_TRY(PeerNodeArgs::from_matches(sm))}};
  if (name == "grant-control") return PeerCommand{GrantControl{BASE_TRY(PeerNodeArgs::from_matches(sm))}};
  if (name == "revoke-control") return PeerCommand{RevokeControl{BASE_TRY(PeerNodeArgs::from_matches(sm))}};
  if (name == "grant-bench") return PeerCommand{GrantBench{BASE_TRY(PeerNodeArgs::from_matches(sm))}};
  if (name == "revoke-bench") return PeerCommand{RevokeBench{BASE_TRY(PeerNodeArgs::from_matches(sm))}};
  return base::fail(ReadError::invalid_subcommand(name));
}

}  // namespace args
