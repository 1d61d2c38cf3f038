/*
 * Turns job options into a `submit` request, sends it through the open session to the node's
 * resolved addresses, and hands back the acceptance, or an error built from whatever else the node
 * replied.
 */
#include "cli/commands/bench/submit.hpp"

#include "cli/commands/bench/job_spec.hpp"

namespace commands::bench {

base::Result<Submitted, BenchError> submit(session::BenchSession& s, const address::NodeAddr& node,
                                           const args::bench::JobSpecArgs& spec) {
  msg::bench::BenchReq::Submit req = BASE_TRY(submit_request(spec));
  // Copied out here because `req` is moved into the request two steps below, yet the result needs
  // the key.
  msg::bench::JobKey key = req.job_key;
  std::vector<address::Endpoint> addrs = BASE_TRY(address::resolve(node));
  session::Answer answer = BASE_TRY(s.request(node.text, addrs, msg::bench::BenchReq{std::move(req)}));
  const auto* accepted = std::get_if<msg::bench::BenchRep::Accepted>(&answer.rep.v);
  if (!accepted) return base::fail(BenchError::from_reply(node.text, answer.rep));
  return Submitted{answer.address,     answer.node,      answer.node.to_string(), node.text, accepted->job,
                   accepted->existing, accepted->state, accepted->position,      std::move(key)};
}

}  // namespace commands::bench
