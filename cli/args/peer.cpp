/*
 * Declares what the `peer` subcommands accept and reads the same identifiers back after the parse,
 * so an id changed on one side must change on the other.
 */
#include "cli/args/peer.hpp"

#include "cli/args/table.hpp"

namespace args {

void PeerAddArgs::register_args(Command& c) {
  c.group("PeerAddArgs");
  c.arg(positional("target", "Host or host:port of the machine to pair with"));
  Arg code = option("code", Kind::Text, "The eight digits shown by `corvanectl agent pair` on that machine");
  // Makes the parser refuse a command line without the code, so the read in from_matches can count
  // on a value.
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

// Declaring and reading both go through the PeerCommand rows.
void PeerCommand::register_subcommands(Command& peer) { declare_rows<PeerCommand>(peer); }

base::Result<PeerCommand, ReadError> PeerCommand::from_matches(const Matches& m) { return read_rows<PeerCommand>(m); }

}  // namespace args
