// The command-line side of launch telemetry: the metrics scrape over a real loopback socket,
// the chunked framing, and finding a recipe's container, port and log through a scripted
// docker.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/launchtelemetry/scraper.hpp"
#include "core/launchtelemetry/telemetry.hpp"
#include "support/fake_process.hpp"
#include "support/loopback.hpp"

using namespace std::chrono_literals;

namespace {

using testsupport::ScriptedRunner;

// Answers one connection on loopback with `response` after reading the request's head; with a
// `gap`, one byte at a time until the client goes.
class OneShotServer {
 public:
  // The socket is already listening when the constructor returns, so a client may connect before
  // the thread gets to accept; the connection waits in the backlog.
  explicit OneShotServer(std::string response, std::chrono::milliseconds gap = 0ms) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname reads
    // back which.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, gap, response = std::move(response)] {
      pollfd p{fd_, POLLIN, 0};
      // Bounded, because a plain accept would block for ever if no client came, and the join in
      // the destructor with it.
      if (poll(&p, 1, 5000) != 1) return;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // One recv may bring just part of the head, so bytes are gathered until the blank line that
      // ends it, or until the client closes or the read fails.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      // MSG_NOSIGNAL turns a write to a client that has gone into an error; otherwise SIGPIPE
      // would end the whole test process.
      if (gap == 0ms) {
        (void)send(c, response.data(), response.size(), MSG_NOSIGNAL);
      } else {
        for (char byte : response) {
          // A failed send means the client has hung up, which ends the trickle early.
          if (send(c, &byte, 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(gap);
        }
      }
      close(c);
    });
  }
  // The thread uses the listening socket, so it is joined before the socket is closed. The check
  // is needed because request() may have joined it already.
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Joining first makes the read of request_ free of a race with the thread that fills it. Call it
  // once at most, after the client has made its request: a second join would throw.
  const std::string& request() {
    thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(HttpScraper, FetchesTheBodyWithOneCloseRequest) {
  // The response gives no length, so its body runs until the server closes the connection.
  OneShotServer server("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\ncorvane_requests_total 3\n");
  launchtelemetry::HttpScraper scraper;
  auto body = scraper.scrape(server.port());
  ASSERT_TRUE(body.ok()) << body.error().alternate();
  EXPECT_EQ(*body, "corvane_requests_total 3\n");
  EXPECT_EQ(server.request(), fmt::format("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/plain\r\n"
                                          "Connection: close\r\n\r\n",
                                          server.port()));

  // The header's name is matched whatever its case, and the trailer after the zero-length chunk
  // does not end up in the body.
  OneShotServer chunked("HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n4\r\nabcd\r\n0\r\nX-Trailer: 1\r\n\r\n");
  EXPECT_EQ(scraper.scrape(chunked.port()).value(), "abcd");
}

TEST(HttpScraper, NothingListeningOrAStatusOtherThan200) {
  std::uint16_t port = testsupport::free_port();
  auto refused = launchtelemetry::HttpScraper().scrape(port);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), fmt::format("127.0.0.1:{} is not answering", port));
  EXPECT_EQ(refused.error().causes().size(), 1u);

  OneShotServer missing("HTTP/1.1 404 Not Found\r\n\r\nnope");
  // The error quotes the status line alone; the body `nope` is left out.
  EXPECT_EQ(launchtelemetry::HttpScraper().scrape(missing.port()).error().message(),
            "the metrics endpoint answered `HTTP/1.1 404 Not Found`");
}

// Each byte comes well within the wait for one read, so only the limit on the whole exchange
// ends the scrape, and with it the thread the agent's pool lent it.
TEST(HttpScraper, AnEngineTricklingItsAnswerIsGivenUpAtTheWholeLimit) {
  // Sent in full, the 19 bytes of head and 400 of body would take over 8 s at 20 ms each, far
  // beyond the 300 ms limit set below.
  OneShotServer server("HTTP/1.0 200 OK\r\n\r\n" + std::string(400, 'x'), 20ms);
  auto body = launchtelemetry::HttpScraper(300ms).scrape(server.port());
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(fmt::format("{:#}", body.error()),
            "reading the exposition: the engine did not finish its answer within 300 ms");
}

TEST(HttpScraper, ResponseFraming) {
  struct Case {
    std::string response;
    // The expected body when `ok` is true, otherwise the expected error message.
    std::string body_or_error;
    bool ok;
  };
  // Chunk lengths are hexadecimal in either case: `1a` and `+1A` are both 26, and what follows a
  // semicolon is ignored. The byte count in the last two errors is all that remains after the
  // length line: 5 for `short`, and 9 for the two-byte character with the framing behind it.
  // There, a cut after 1 byte would split the character, so the chunk is refused.
  std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\n\nplain", "plain", true},
      {"HTTP/1.1 2000 Odd\r\n\r\nx", "x", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n", "the endpoint did not send a complete HTTP response", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", "1\r\nx\r\n0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1a;name=value\r\n" + std::string(26, 'a') +
           "\r\n+1A\r\n" + std::string(26, 'b') + "0\r\n\r\n",
       std::string(26, 'a') + std::string(26, 'b'), true},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n-1\r\n", "`-1` is not a chunk length", false},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n\r\n", "`` is not a chunk length", false},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nxyz\r\n", "`xyz` is not a chunk length", false},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5", "a chunked body ended mid-header", false},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n9\r\nshort",
       "a chunked body claimed 9 bytes and sent 5 that do not divide there", false},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1\r\n\xc3\xa9\r\n0\r\n\r\n",
       "a chunked body claimed 1 bytes and sent 9 that do not divide there", false},
  };
  for (const Case& c : cases) {
    auto got = launchtelemetry::response_body(c.response);
    // Has to stop the test, since the next line reads either the body or the error and just one of
    // them exists.
    ASSERT_EQ(got.ok(), c.ok) << c.response;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.body_or_error) << c.response;
  }
}

// Without `-a`, `docker ps` leaves out stopped containers, which suits statistics: those need an
// engine that is up. The words are compared as scripted, so a change to the command has to be made
// here too.
const std::vector<std::string> kLookup = {"docker", "ps", "--filter", "label=io.corvanectl.recipe=model-a", "--format",
                                          "{{.Names}}\t{{.State}}"};
// Logs can be read after a container has stopped, so this lookup adds `-a`.
const std::vector<std::string> kLookupAll = {"docker", "ps", "-a", "--filter", "label=io.corvanectl.recipe=model-a",
                                             "--format", "{{.Names}}\t{{.State}}"};
// The template prints one start argument per line, the form that engine_port takes apart.
const std::vector<std::string> kInspect = {"docker", "inspect", "-f", "{{range .Args}}{{println .}}{{end}}",
                                           "corvane-model-a"};

TEST(LaunchTelemetry, EnginePortFromTheStartArguments) {
  struct Case {
    const char* args;
    std::optional<std::uint16_t> port;
    const char* error;
  };
  // The value may follow on the next line or after `=`, blanks around it are dropped, and the
  // first port wins: 8000, not 9. 70000 does not fit in 16 bits, and a flag with no value after it
  // counts as unreadable. Only when the flag is absent does the other message appear.
  for (const Case& c : {Case{"serve\n--port\n 8000 \n", 8000, ""}, Case{"--port=8000\n--port\n9\n", 8000, ""},
                        Case{"--port=+8000\n", 8000, ""}, Case{"--port=70000\n", {}, "model-a has an unreadable --port"},
                        Case{"--port=\n", {}, "model-a has an unreadable --port"},
                        Case{"--port=-1\n", {}, "model-a has an unreadable --port"},
                        Case{"a\n--port", {}, "model-a has an unreadable --port"},
                        Case{"--host\n0.0.0.0\n", {}, "model-a does not name a port to scrape"}}) {
    auto got = launchtelemetry::engine_port("model-a", c.args);
    // A case with a port expects success, and its error text is not looked at.
    if (c.port) {
      EXPECT_EQ(got.value(), *c.port) << c.args;
    } else {
      ASSERT_FALSE(got.ok()) << c.args;
      EXPECT_EQ(got.error(), c.error) << c.args;
    }
  }
}

// Serves statistics from canned exposition texts.
class Canned : public launchstats::MetricsScraper {
 public:
  explicit Canned(std::vector<std::uint16_t>* ports) : ports_(ports) {}
  base::Result<std::string> scrape(std::uint16_t port) override {
    // Recorded before the text is built, so the token counter reads 100 on the first scrape and
    // 200 on the second.
    ports_->push_back(port);
    return std::string("corvane_requests_total 4\ncorvane_generation_tokens_total ") +
           std::to_string(ports_->size() * 100) + "\n";
  }

 private:
  std::vector<std::uint16_t>* ports_;
};

TEST(LaunchTelemetry, StatsFindTheRunningContainerAndResetForAnotherRecipe) {
  auto runner = std::make_shared<ScriptedRunner>();
  // The blank line, the padding and the exited neighbour must not keep the running container from
  // being found.
  runner->on(kLookup, ScriptedRunner::ok("\n  corvane-model-a\trunning  \ncorvane-old\texited\n"));
  runner->on(kInspect, ScriptedRunner::ok("serve\n--port\n8123\n"));
  std::vector<std::uint16_t> ports;
  launchstats::Instant now = launchstats::Instant{} + 1h;
  // The clock reads `now` by reference, so the test moves time by changing the variable, with no
  // sleeping.
  launchtelemetry::LaunchTelemetry t(runner, std::make_unique<Canned>(&ports), [&] { return now; });

  EXPECT_EQ(t.stats("model-a").value().window_s, std::nullopt);
  now += 2s;
  msg::LaunchReading second = t.stats("model-a").value();
  EXPECT_EQ(second.window_s, 2.0);
  // The counter went from 100 to 200 over 2 s.
  EXPECT_EQ(second.decode_tokens_per_s, 50.0);
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{8123, 8123}));
  // Another recipe in between resets the window.
  runner->on({"docker", "ps", "--filter", "label=io.corvanectl.recipe=other", "--format", "{{.Names}}\t{{.State}}"},
             ScriptedRunner::ok(""));
  // An empty listing is reported as never launched, unlike a container that is listed but not
  // running.
  EXPECT_EQ(t.stats("other").error(), "other has not been launched on this machine");
  now += 1s;
  // The last scrape of model-a is just 3 s minus 2 s old, so its missing window can come only from
  // the request for the other recipe.
  EXPECT_EQ(t.stats("model-a").value().window_s, std::nullopt);

  auto paused = std::make_shared<ScriptedRunner>();
  // Docker lists paused containers even without `-a`, so the state column has to be checked as
  // well.
  paused->on(kLookup, ScriptedRunner::ok("corvane-model-a\tpaused\n"));
  launchtelemetry::LaunchTelemetry p(paused, std::make_unique<Canned>(&ports));
  EXPECT_EQ(p.stats("model-a").error(), "model-a is not running on this machine");
  // Nothing is scripted here, and the runner then answers as if docker could not be found.
  auto missing = std::make_shared<ScriptedRunner>();
  launchtelemetry::LaunchTelemetry m(missing, std::make_unique<Canned>(&ports));
  EXPECT_EQ(m.stats("model-a").error(), "failed to run `docker`: No such file or directory (os error 2)");
}

TEST(LaunchTelemetry, LogsOfAStoppedContainerCleanedLineByLine) {
  auto runner = std::make_shared<ScriptedRunner>();
  // Two containers match. The first row is taken, though it has exited and the second is running.
  runner->on(kLookupAll, ScriptedRunner::ok("corvane-model-a\texited\ncorvane-model-a-2\trunning\n"));
  // The second line holds nothing but a title sequence. It is empty once cleaned and is dropped,
  // which leaves two lines from this stream.
  ScriptedRunner::Reply log = ScriptedRunner::ok("\x1b[32mINFO\x1b[0m ready\r\n\x1b]0;title\x07\n\tindented\n");
  log.err = "WARN late\n" + std::string(2100, 'x') + "\n";
  runner->on({"docker", "logs", "--tail", "200", "corvane-model-a"}, log);
  std::vector<std::uint16_t> ports;
  launchtelemetry::LaunchTelemetry t(runner, std::make_unique<Canned>(&ports));
  launchstats::LogTail tail = t.logs("model-a", 200).value();
  EXPECT_EQ(tail.container, "corvane-model-a");
  EXPECT_FALSE(tail.running);
  // Two lines from each stream. This must stop the test on a mismatch, because the lines are
  // indexed below.
  ASSERT_EQ(tail.lines.size(), 4u);
  EXPECT_EQ(tail.lines[0], "INFO ready");
  EXPECT_EQ(tail.lines[1], "\tindented");
  EXPECT_EQ(tail.lines[2], "WARN late");  // standard error follows all of standard output
  EXPECT_EQ(tail.lines[3], std::string(2000, 'x') + "…");
  // Reading logs must not touch the metrics endpoint.
  EXPECT_TRUE(ports.empty());
}

}  // namespace
