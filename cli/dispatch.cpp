#include "cli/dispatch.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/args/table.hpp"
#include "cli/commands/bench/error.hpp"
#include "core/logs.hpp"

namespace dispatch {

base::Status dispatch(const commands::Context& ctx, args::CliCommand command) {
  return args::run_rows(ctx, std::move(command), "");
}

Outcome outcome(const base::Status& result) {
  if (result.ok()) return {};
  const base::Error& e = result.error();
  // The bench command's error carries its own exit status and output form; its causes
  // are never listed.
  if (const auto* bench = e.find<commands::bench::BenchError>()) {
    auto status = static_cast<std::uint8_t>(bench->exit);
    if (bench->reported) return Outcome{status, {}, {}};
    if (bench->json) {
      auto encoded = bench->obj.serialize();
      if (encoded) return Outcome{status, *encoded + "\n", {}};
      return Outcome{status, {},
                     fmt::format("error: {}\n  (and could not encode it: {:#})\n", commands::bench::to_string(*bench),
                                 encoded.error())};
    }
    // Its message and fix may quote a node (a refusal, a job's reason, a peer's name).
    return Outcome{status, {}, logs::sanitize_lines(fmt::format("error: {}\n", commands::bench::to_string(*bench)))};
  }
  // Errors quote what registries and peers said; a terminal must not act on any of it.
  return Outcome{1, {}, logs::sanitize_lines(base::report(e))};
}

std::uint8_t finish(io::context::HostContext& host, const base::Status& result) {
  Outcome o = outcome(result);
  if (!o.out.empty()) host.out(o.out);
  if (!o.err.empty()) host.err(o.err);
  return settle(host, o.status);
}

std::uint8_t settle(io::context::HostContext& host, std::uint8_t status) {
  auto failed = host.out_failure();
  if (status != 0 || !failed) return status;
  Outcome o = outcome(base::Status(base::fail(*failed)));
  host.err(o.err);
  return o.status;
}

}  // namespace dispatch
