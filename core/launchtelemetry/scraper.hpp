#pragma once
// The engine's metrics fetched over plain HTTP/1.1 from the loopback address: one
// connection per scrape, closed at once, with a time limit on every socket wait. No HTTP
// library: only the status line and chunked framing are judged, the body is passed on.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/launchstats.hpp"

namespace launchtelemetry {

// The whole exchange has its own limit, shorter than any caller's wait: an engine trickling
// its answer a byte at a time meets every socket wait's limit, and would otherwise hold the
// scrape's thread long after its caller gave up.
inline constexpr std::chrono::milliseconds kWholeScrape{8000};

class HttpScraper final : public launchstats::MetricsScraper {
 public:
  explicit HttpScraper(std::chrono::milliseconds whole = kWholeScrape) : whole_(whole) {}
  base::Result<std::string> scrape(std::uint16_t port) override;

 private:
  std::chrono::milliseconds whole_;
};

// The body of a whole response as received: status checked, chunked coding undone.
base::Result<std::string> response_body(std::string_view response);

// A chunked body with its framing removed; trailers after the last chunk are ignored.
base::Result<std::string> unchunk(std::string_view body);

}  // namespace launchtelemetry
