#pragma once
// What a bench node says about itself to a peer that asks (`node_info`): built afresh at
// every call from the host's configuration, its queue and running job, the machine's probes
// and the engine's checkout, home and build cache. Nothing here fails: a source that cannot
// be read leaves its field absent, empty, false, 0 or unsupported. Everything here blocks
// (nvidia-smi, git, the probes, file reads): on the agent it runs on the blocking pool.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/bench/exclusive.hpp"
#include "agent/bench/host.hpp"
#include "agent/bench/thermal.hpp"
#include "core/io/context.hpp"
#include "protocol/fleet/node.hpp"
#include "protocol/msg/bench_node.hpp"

namespace bench::nodeinfo {

using msg::bench_node::BenchNodeInfo;
using msg::bench_node::BuiltSha;

inline constexpr std::uint32_t kPeerVersionMax = 3;

// Where `node_info` reads the machine; the probes' defaults are the real host's.
struct Sources {
  io::context::HostContext* machine = nullptr;
  // The fleet's listing, this node's own entry among it (`is_local`).
  std::function<std::vector<fleet::node::NodeDescriptor>()> listing;
  exclusive::Sources exclusive;
  thermal::Sources thermal;
};

BenchNodeInfo node_info(const host::BenchHost& host, const Sources& sources);

// The description of a node that takes no bench jobs, saying why.
BenchNodeInfo disabled(const fleet::NodeId& node, const fleet::DisplayName& name, std::string reason);

// The public half of the engine's signing key, from its DER-encoded PKCS#8 Ed25519 private
// key: the 32-byte key as 64 hex digits, and the first 8 bytes of its SHA-256 as 16. Only
// the public half is kept; nothing for bytes that do not hold such a key.
struct Signer {
  std::string fp;
  std::string pubkey_hex;
  friend bool operator==(const Signer&, const Signer&) = default;
};
std::optional<Signer> signer_of(std::span<const unsigned char> der);

// One entry per directory of `build_dir` whose `provenance.json` reads, newest first (a
// stable sort, so equal times keep the listing's order); none when the directory is missing.
std::vector<BuiltSha> built_shas(io::fs::FileSystem& files, const std::filesystem::path& build_dir);

}  // namespace bench::nodeinfo
