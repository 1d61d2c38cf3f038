#pragma once
// Builders shared by the bench message tests.

#include <string>
#include <string_view>

#include "msg_support.hpp"
#include "protocol/msg/bench_msg.hpp"

namespace benchtest {

inline const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

inline msg::bench::JobId jid(std::string_view s) { return *msg::bench::JobId::parse(s); }
inline msg::bench::Sha sha() { return *msg::bench::Sha::parse(kSha); }

// A node description with only its required members, and its JSON text.
inline msg::bench_node::BenchNodeInfo bare_node() {
  msg::bench_node::BenchNodeInfo n{msgtest::node(0xab), fleet::DisplayName("box"), "0.4.0", 3, false};
  n.disabled_reason = "no bench.yaml";
  n.queue_depth = 8;
  n.min_free_disk_bytes = 1024;
  n.min_free_fraction = 0.25;
  n.max_run_s = 3600;
  return n;
}
inline std::string bare_node_json() {
  return R"({"node":")" + msgtest::hex(0xab) +
         R"(","name":"box","agent_version":"0.4.0","peer_version_max":3,"bench_enabled":false,)"
         R"("disabled_reason":"no bench.yaml","gpu":null,"thermal":null,"alerts":[],"hardware_class":null,)"
         R"("corvane_repo":null,"corvane_home":null,"signer_fp":null,"signer_pubkey_hex":null,)"
         R"("recipes_synced":false,"built_shas":[],"busy":false,"busy_reason":null,"running_job":null,)"
         R"("queued":0,"queue_depth":8,"disk_free_bytes":{"state":"unsupported"},"min_free_disk_bytes":1024,)"
         R"("min_free_fraction":0.25,"host_free_fraction":{"state":"unsupported"},"max_run_s":3600})";
}

}  // namespace benchtest
