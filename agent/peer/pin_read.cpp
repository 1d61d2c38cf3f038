#include "agent/peer/pin_read.hpp"

namespace peer {

runtime::Task<base::Result<identity::Pins>> read_pins(identity::PinStore pins, runtime::BlockingPool& pool,
                                                      runtime::Clock& clock, runtime::Clock::duration limit) {
  // Owns its store: a read the limit gave up on still runs after this task has ended.
  auto job = [pins = std::move(pins)] { return pins.load(); };
  auto reading = pool.run_for(clock, "reading peers.json", limit, std::move(job));
  auto read = co_await std::move(reading);
  if (!read) co_return base::fail(std::move(read).error());
  co_return std::move(*read);
}

}  // namespace peer
