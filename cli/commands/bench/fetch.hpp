#pragma once
// Bringing a job's artifacts home: the node's list, then each artifact in chunks, checked
// for size and digest in memory, then written as a new file that never replaces one.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "cli/commands/bench/address.hpp"
#include "cli/commands/bench/error.hpp"
#include "cli/commands/bench/lines.hpp"
#include "cli/commands/bench/session.hpp"
#include "protocol/msg/bench_event.hpp"

namespace commands::bench {

inline constexpr std::uint32_t kChunkLen = 524288;

// The node as the command names it and reaches it.
struct Node {
  std::string text;
  std::vector<address::Endpoint> addrs;
};

struct Listed {
  std::vector<msg::bench_event::ArtifactMeta> items;
  address::Endpoint answered;
};
// The job's artifact list and the address that gave it.
base::Result<Listed, BenchError> list_artifacts(session::BenchSession& s, const Node& node,
                                                const msg::bench::JobId& job);

// Every listed artifact written below `dest`, in list order; stops at the first failure,
// keeping the files already written.
base::Result<std::vector<FetchedFile>, BenchError> fetch_artifacts(session::BenchSession& s, const Node& node,
                                                                   const msg::bench::JobId& job,
                                                                   const std::filesystem::path& dest);

// Strict standard base64 (RFC 4648 §4, padded, no stray bits), or the reason it is not.
base::Result<std::string, std::string> decode_base64(std::string_view text);

// Nothing for a plain relative path; otherwise the "bad_args" error naming the artifact.
base::Result<void, BenchError> check_relative_path(const msg::bench_event::ArtifactMeta& meta);

// Creates `path` as a new file holding `bytes`; an existing file is left alone and refused,
// and a failed write leaves no file behind. "writing {}: {}".
base::Result<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace commands::bench
