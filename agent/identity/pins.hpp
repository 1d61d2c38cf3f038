#pragma once
// The pin store: the machines this node trusts, kept in `peers.json`. Every change is one
// load–modify–save under an exclusive lock and replaces the file by rename, so the agent and
// the `peer` commands share the pins through the file alone and never undo each other's
// changes. A store made by `in` keeps what it last parsed, shared by all its copies, and
// parses again only when the file's identity (device, inode, size, change and modify times)
// is not the one it parsed: a `stat` per read, and a change from the command line is still
// seen at the very next read.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "protocol/fleet.hpp"
#include "protocol/fleet/pin.hpp"

namespace identity {

inline constexpr const char* kPinsFile = "peers.json";

using fleet::pin::Pin;
// Ordered by the 32 bytes of the id, as the file lists them.
using Pins = std::map<fleet::NodeId, Pin>;

// What a store last parsed, and the identity of the file it parsed.
struct PinCache;

struct PinStore {
  std::filesystem::path path;
  // Absent: every read parses the file.
  std::shared_ptr<PinCache> cache;

  // The store of `dir`/peers.json, with a cache of its own; reads nothing.
  static PinStore in(const std::filesystem::path& dir);

  // Every pin; none when the file does not exist. A file that cannot be read or parsed, or
  // that other accounts can write, is an error, never an empty store.
  base::Result<Pins> load() const;
  // As `load`, shared rather than copied.
  base::Result<std::shared_ptr<const Pins>> current() const;
  // What the last read found (the pins or its error), without touching the disk; nothing
  // before the first read. For decisions that must not wait (the TLS handshake), taken by a
  // read just before them.
  std::optional<base::Result<std::shared_ptr<const Pins>>> snapshot() const;
  // The pins as the last read found them, when the store can tell without the disk that the
  // file has not changed since: from its first read on it watches the file's directory
  // (Linux), and a change made by anyone is queued by the kernel before the writer's rename
  // returns. Nothing when it cannot tell, has not read yet, or a change is pending: then
  // `current` must read. Never waits, so an I/O worker may ask.
  std::optional<base::Result<std::shared_ptr<const Pins>>> known() const;
  // Calls `changed` each time a read or a write of this store finds pins other than the
  // last ones it found, on whichever thread read or wrote. A change made by another process
  // is found by the next read. Needs a cache; it must not block.
  void watch(std::function<void()> changed) const;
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

 private:
  // What `update` just saved, as the cache's parse of the file now on disk.
  void remember(Pins pins) const;
};

// What made the pin file unusable, carried by the error of reading it when it is one of
// these; any other error is a file that could not be read.
enum class PinsFault { Unparsable, OpenToOthers };

// The pins of a file that other accounts can write, read for a person to check them, and
// trusted by nothing; `load`'s error for any other fault.
base::Result<Pins> read_for_review(const PinStore& store);

// The lines that follow the error of a pin file that cannot be used: that no paired machine
// is trusted meanwhile, and the step that makes it usable, the one that keeps the pins first
// and moving the file aside last. Nothing rewrites the file for the user; a line that is a
// command is indented by two spaces.
std::vector<std::string> unusable_advice(const PinStore& store, const base::Error& error);

// The error's "{:#}" form, then each line of `unusable_advice` indented by two spaces: what the
// agent says of the file, and what `peer list` fails with.
std::string unusable_text(const PinStore& store, const base::Error& error);

// The name `node`'s pin gives it as the store last read it, without touching the disk; empty
// when it is not pinned there or nothing was read.
std::string pinned_name(const PinStore& store, const fleet::NodeId& node);

// "PinStore { path: \"…\" }".
std::string debug(const PinStore& store);

}  // namespace identity
