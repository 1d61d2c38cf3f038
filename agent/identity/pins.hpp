#pragma once
// The pin store: the machines this node trusts, kept in `peers.json`. The store is a path,
// not a cache: every operation reads the file afresh, and every change is one
// load–modify–save under an exclusive lock, so the agent and the `peer` commands share the
// pins through the file alone and never undo each other's changes.

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/result.hpp"
#include "protocol/fleet.hpp"
#include "protocol/fleet/pin.hpp"

namespace identity {

inline constexpr const char* kPinsFile = "peers.json";

using fleet::pin::Pin;
// Ordered by the 32 bytes of the id, as the file lists them.
using Pins = std::map<fleet::NodeId, Pin>;

struct PinStore {
  std::filesystem::path path;

  // The store of `dir`/peers.json; reads nothing.
  static PinStore in(const std::filesystem::path& dir) { return PinStore{dir / kPinsFile}; }

  // Every pin; none when the file does not exist. A file that cannot be read or parsed, or
  // that other accounts can write, is an error, never an empty store.
  base::Result<Pins> load() const;
  // Stores `pin` under its id, replacing any pin with that id whole.
  base::Status add(const Pin& pin) const;
  // Whether a pin was removed; the file is rewritten only then.
  base::Result<bool> remove(const fleet::NodeId& id) const;
  // Whether the machine is pinned; its grant is set and the file rewritten only then.
  base::Result<bool> set_controller(const fleet::NodeId& id, bool granted) const;
  base::Result<bool> set_bench(const fleet::NodeId& id, bool granted) const;

  // One change: loads the pins, lets `change` alter them, and saves them when it returns
  // true, all while holding the file's lock. Returns what `change` returned.
  base::Result<bool> update(const std::function<bool(Pins&)>& change) const;
};

// "PinStore { path: \"…\" }".
std::string debug(const PinStore& store);

}  // namespace identity
