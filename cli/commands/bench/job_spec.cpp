/*
 * Turns parsed command-line options into a submit request, stopping at the first option that does
 * not hold up. The commit and gate are parsed first because the fallback job key is built from
 * them and from the collected parameters. The caller gets either a complete request or a usage
 * error, not a partly filled one.
 */
#include "cli/commands/bench/job_spec.hpp"

#include <fmt/format.h>

#include "cli/commands/bench/digest.hpp"

namespace commands::bench {

namespace {

BenchError bad_args(std::string message) {
  return BenchError::create(BenchExit::Usage, "bad_args", std::move(message));
}

}  // namespace

std::string derived_job_key(const msg::bench::Sha& sha, const msg::bench::GateId& gate,
                            const std::map<std::string, std::string>& params) {
  std::string fed;
  // A std::map iterates in key order, so b=2 a=1 and a=1 b=2 both feed a=1 then b=2 to the hash
  // and give the same key.
  for (const auto& [key, value] : params) {
    fed += key;
    fed += '=';
    fed += value;
    fed += '\n';
  }
  // The longest result is 4 + 12 + 1 + 38 + 1 + 8 = 64 characters; a shorter gate gives a shorter
  // key.
  return fmt::format("cli-{}-{}-{}", sha.str().substr(0, 12), gate.str().substr(0, 38), sha256_hex(fed).substr(0, 8));
}

base::Result<msg::bench::BenchReq::Submit, BenchError> submit_request(const args::bench::JobSpecArgs& spec) {
  auto sha = msg::bench::Sha::parse(spec.sha);
  if (!sha) return base::fail(bad_args(fmt::format("--sha: {}", sha.error())));
  auto gate = msg::bench::GateId::parse(spec.gate);
  if (!gate) return base::fail(bad_args(fmt::format("--gate: {}", gate.error())));

  std::map<std::string, std::string> params;
  for (const std::string& param : spec.params) {
    std::size_t eq = param.find('=');
    if (eq == std::string::npos) return base::fail(bad_args(fmt::format("--param {} is not key=value", param)));
    if (eq == 0) return base::fail(bad_args(fmt::format("--param {} has an empty key", param)));
    // The first '=' is the split: a=b=c is key a with value b=c, and a= is kept with an empty
    // value.
    std::string key = param.substr(0, eq);
    if (params.contains(key)) return base::fail(bad_args(fmt::format("--param {} given twice", key)));
    params.emplace(std::move(key), param.substr(eq + 1));
  }

  std::string key_text;
  if (spec.job_key) {
    key_text = *spec.job_key;
  } else {
    key_text = derived_job_key(*sha, *gate, params);
  }
  auto key = msg::bench::JobKey::parse(key_text);
  if (!key) return base::fail(bad_args(fmt::format("--job-key: {}", key.error())));

  return msg::bench::BenchReq::Submit{std::move(*key),    std::move(*sha),   std::move(*gate),
                                      std::move(params),  spec.checkpoint,  spec.hardware,
                                      spec.max_run_s,     spec.note};
}

}  // namespace commands::bench
