/*
 * Sends one request to a remote agent on a fresh link and waits for its answer: exchange opens the
 * link and hands the stream to await_answer, which reads until the caller's judge settles on a
 * frame. The judge alone decides what counts as an answer, so the loop knows nothing of the
 * operation.
 */
#include "agent/cluster/exchange.hpp"

#include <fmt/format.h>

#include "agent/peer/frame.hpp"

namespace peer::cluster {

using runtime::Clock;
using runtime::Task;
using wire::PeerFrame;

Task<base::Result<PeerFrame>> await_answer(link::TlsStream& stream, link::tcp::endpoint addr, const Reading& reading,
                                           Clock& clock) {
  // Each pass starts a fresh time limit, so with a per_read of 5 seconds the wait can last up to 8
  // * 5 = 40 seconds.
  for (int read = 1; read <= kAnswerFrames; ++read) {
    auto got = co_await control::read_before(stream, clock, clock.now() + reading.per_read);
    // Empty means the time ran out; a failure held inside is the read's own and passes on
    // unchanged.
    if (!got)
      co_return base::fail(
          base::Error::format("{} did not answer the {} in time", link::text_of(addr), reading.name));
    if (!*got) co_return base::fail(std::move(*got).error());
    PeerFrame frame = std::move(**got);
    if (std::holds_alternative<PeerFrame::Vitals>(frame.v)) continue;
    switch (reading.judge(frame)) {
      case Verdict::Answer:
        co_return std::move(frame);
      case Verdict::Skip:
        continue;
      case Verdict::Unexpected:
        co_return base::fail(base::Error::format("expected {}, got {}", reading.expected, frame));
    }
  }
  co_return base::fail(base::Error::format("{} kept sending vitals instead of answering the {}", link::text_of(addr),
                                           reading.name));
}

Task<base::Result<PeerFrame>> exchange(const control::Outward& out, link::tcp::endpoint addr, fleet::NodeId node,
                                       link::SelfIntro intro, PeerFrame request, Reading reading) {
  auto opening = control::send_request(out, addr, node, std::move(intro), request, nullptr);
  auto opened = co_await std::move(opening);
  if (!opened) co_return base::fail(std::move(opened).error());
  // Held here until the await below ends, since await_answer only borrows the stream.
  link::Link stream = std::move(opened).value();
  auto waiting = await_answer(*stream, addr, reading, *out.clock);
  auto answer = co_await std::move(waiting);
  co_return answer;
}

}  // namespace peer::cluster
