// The HTTP side of the browser channel through raw requests on a socket: the one route, the
// WebSocket layer's own rejections, and each loopback, Host and Origin refusal with its
// status and body.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/browser/guard.hpp"
#include "channel.hpp"

using browsertest::Channel;
using browsertest::http_exchange;
using browsertest::status_and_body;

namespace {

// A complete handshake except for Host and Origin, which are left out so that each case can
// supply, spoil or omit them.
const std::string kUpgrade =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Every header in `headers` must end with its own CRLF, because only the blank line that closes
// the header block is added here. With empty `headers` the result is still a complete request.
std::string request(const std::string& headers, const std::string& line = "GET /ws HTTP/1.1") {
  return line + "\r\n" + headers + "\r\n";
}

// A table of handshakes that differ only in Host, Origin, the channel's dev switch or the address
// the client connects from, each with the exact refusal or the switch to WebSocket it must get.
TEST(BrowserUpgrade, EachHostAndOriginCaseGetsItsStatusAndBody) {
  // Two channels run side by side, apart only in `dev_origins`, so the same dev origin can be
  // shown refused on one and accepted on the other.
  Channel ch(Channel::Options{.dev_origins = false});
  Channel dev(Channel::Options{.dev_origins = true});
  const std::string page(guard::PAGE_ORIGIN);
  // The port is read from the running channel, since a Host is accepted only with the port that
  // channel listens on.
  auto host = [](const Channel& c, const std::string& name) { return name + ":" + std::to_string(c.port()); };
  // `status_and_body` joins the status line and the body with ` | `, so the expected strings are
  // built the same way.
  const std::string switched = "HTTP/1.1 101 Switching Protocols | ";
  const std::string forbidden = "HTTP/1.1 403 Forbidden | ";
  struct Case {
    const char* what;
    // Has to be the channel whose port was put in `headers`, or the Host would name the wrong
    // port.
    const Channel* at;
    std::string headers;  // besides the upgrade's own
    std::string want;
    const char* from = "127.0.0.1";
  };
  // Host is judged before Origin: the wrong host without an origin gets the host message. The
  // comparison is on exact text, so `LOCALHOST`, a missing port and a port written with a leading
  // zero (`08080` for 8080) are all refused. A Host with bytes outside visible ASCII is treated as
  // absent. Origins are just as strict, and one trailing slash is enough to be turned away.
  const std::vector<Case> cases = {
      {"neither", &ch, "", forbidden + "no Host header"},
      {"wrong host, no origin", &ch, "Host: evil.example:80\r\n",
       forbidden + "host `evil.example:80` is not this agent's loopback address (possible DNS rebinding)"},
      {"no port", &ch, "Host: localhost\r\nOrigin: " + page + "\r\n",
       forbidden + "host `localhost` is not this agent's loopback address (possible DNS rebinding)"},
      {"upper case", &ch, "Host: " + host(ch, "LOCALHOST") + "\r\nOrigin: " + page + "\r\n",
       forbidden + "host `" + host(ch, "LOCALHOST") + "` is not this agent's loopback address (possible DNS rebinding)"},
      {"another loopback address", &ch, "Host: " + host(ch, "127.0.0.2") + "\r\nOrigin: " + page + "\r\n",
       forbidden + "host `" + host(ch, "127.0.0.2") + "` is not this agent's loopback address (possible DNS rebinding)"},
      {"a leading zero", &ch, "Host: 127.0.0.1:0" + std::to_string(ch.port()) + "\r\nOrigin: " + page + "\r\n",
       forbidden + "host `127.0.0.1:0" + std::to_string(ch.port()) +
           "` is not this agent's loopback address (possible DNS rebinding)"},
      {"a host past visible ASCII", &ch, "Host: caf\xc3\xa9:1\r\nOrigin: " + page + "\r\n", forbidden + "no Host header"},
      {"no origin", &ch, "Host: " + host(ch, "127.0.0.1") + "\r\n",
       forbidden + "no Origin header; refusing a connection whose origin cannot be established"},
      {"null origin", &ch, "Host: " + host(ch, "127.0.0.1") + "\r\nOrigin: null\r\n",
       forbidden + "origin `null` is not allowed to drive this agent"},
      {"dev origin, switch off", &ch, "Host: " + host(ch, "localhost") + "\r\nOrigin: http://localhost:5173\r\n",
       forbidden + "origin `http://localhost:5173` is not allowed to drive this agent"},
      {"dev origin, switch on", &dev, "Host: " + host(dev, "localhost") + "\r\nOrigin: http://localhost:5173\r\n",
       switched},
      {"dev origin with a slash", &dev, "Host: " + host(dev, "localhost") + "\r\nOrigin: http://localhost:5173/\r\n",
       forbidden + "origin `http://localhost:5173/` is not allowed to drive this agent"},
      {"another dev port", &dev, "Host: " + host(dev, "localhost") + "\r\nOrigin: http://localhost:3000\r\n",
       forbidden + "origin `http://localhost:3000` is not allowed to drive this agent"},
      {"the page", &ch, "Host: " + host(ch, "127.0.0.1") + "\r\nOrigin: " + page + "\r\n", switched},
      {"IPv6 loopback name", &ch, "Host: " + host(ch, "[::1]") + "\r\nOrigin: " + page + "\r\n", switched},
      {"from 127.0.0.5", &ch, "Host: " + host(ch, "localhost") + "\r\nOrigin: " + page + "\r\n", switched,
       "127.0.0.5"},
  };
  for (const auto& c : cases) {
    std::string got = status_and_body(http_exchange(c.at->port(), request(kUpgrade + c.headers), c.from));
    // Only the start is compared for an accepted upgrade, as whatever follows the status is of no
    // interest here. Refusals are compared whole, including the header value they quote.
    if (c.want == switched)
      EXPECT_TRUE(got.starts_with(switched)) << c.what << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(BrowserUpgrade, OnlyGetOnWsIsServedAndAPlainGetGetsTheWebSocketLayersRejection) {
  Channel ch;
  // A Host and an Origin that the guard accepts, so the answers below come from the route or the
  // handshake and not from a refusal.
  const std::string good = "Host: 127.0.0.1:" + std::to_string(ch.port()) + "\r\nOrigin: " +
                           std::string(guard::PAGE_ORIGIN) + "\r\n";
  // A full and acceptable handshake on another path is still not found.
  EXPECT_EQ(status_and_body(http_exchange(ch.port(), request(kUpgrade + good, "GET / HTTP/1.1"))),
            "HTTP/1.1 404 Not Found | not found");
  // The path is right here, so the answer is about the method and not a 404.
  EXPECT_EQ(status_and_body(http_exchange(ch.port(), request(kUpgrade + good, "POST /ws HTTP/1.1"))),
            "HTTP/1.1 405 Method Not Allowed | method not allowed");
  // Neither the guard's nor ours: the WebSocket layer's own answers, even with no Host at all.
  EXPECT_EQ(status_and_body(http_exchange(ch.port(), request(good))),
            "HTTP/1.1 400 Bad Request | The WebSocket handshake Connection field is missing");
  // Version and key are missing too, but the reply names the Host field. It is a 400 in the
  // WebSocket layer's words, where the guard would have answered 403 with `no Host header`.
  EXPECT_EQ(status_and_body(http_exchange(ch.port(), request("Connection: Upgrade\r\nUpgrade: websocket\r\n"))),
            "HTTP/1.1 400 Bad Request | The WebSocket handshake Host field is missing");
  // Everything is in order except version 12 in place of 13, which has a status of its own, 426,
  // and not the general 400.
  EXPECT_EQ(status_and_body(http_exchange(ch.port(), request(good + "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                                                    "Sec-WebSocket-Version: 12\r\nSec-WebSocket-Key: "
                                                                    "dGhlIHNhbXBsZSBub25jZQ==\r\n"))),
            "HTTP/1.1 426 Upgrade Required | The WebSocket handshake Sec-WebSocket-Version field is invalid");
}

}  // namespace
