#pragma once
// The bench host of a node whose `bench.yaml` configures one, with its job runner: built
// and started by the main task, which prints the bench line from here.

#include <memory>

#include "agent/bench/state.hpp"
#include "agent/runtime/asio.hpp"
#include "agent/runtime/blocking.hpp"
#include "protocol/fleet.hpp"

// Declared only: this header holds a pointer to it.
namespace bench::host {
class BenchHost;
}

namespace bench {

// Prints "bench: enabled (…)" and spawns the runner, or prints "bench: disabled — {why}"
// and gives nothing; `why` is then the reason peers are told.
struct BenchStart {
  std::shared_ptr<::bench::host::BenchHost> host;
  std::string disabled;
};
runtime::Task<BenchStart> start_bench(BenchState bench, fleet::NodeId node, runtime::BlockingPool& pool);

}  // namespace bench
