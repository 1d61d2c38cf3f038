/*
 * Fetches an engine's metrics with a hand-written HTTP GET over a loopback socket.
 * `HttpScraper::scrape` connects, sets the socket timeouts, sends the request and reads until the
 * engine closes, then passes the text to `response_body`, which checks the status and calls
 * `unchunk` if the headers ask for it. Failures come back as errors with context, and the socket
 * closes on every return path through `Socket`.
 */
#include "core/launchtelemetry/scraper.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/io/fs.hpp"

namespace launchtelemetry {

namespace {

// Limits a single wait, not the exchange: connecting, sending and each pause between received
// pieces are timed separately.
constexpr std::chrono::milliseconds kTimeout{2000};
constexpr std::size_t kMaxBytes = 1 << 20;

// Sole owner of the descriptor; copying is deleted because two owners would close it twice. A
// negative descriptor is accepted, so the result of `::socket` can be wrapped before it is
// checked.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Connects within the time limit: 0, or the errno of the failure.
int connect_within(int fd, const sockaddr_in& addr) {
  int flags = fcntl(fd, F_GETFL);
  // A blocking `connect` could wait far longer than `kTimeout`. In non-blocking mode it reports
  // EINPROGRESS and `poll` does the waiting.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = poll(&p, 1, static_cast<int>(kTimeout.count()));
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    // `poll` reports the socket ready when the attempt ends either way, so a refused connection
    // shows up only in SO_ERROR.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    if (err != 0) return err;
  }
  // Back to the original mode, because the timeouts from `set_timeouts` act on blocking calls
  // only.
  if (fcntl(fd, F_SETFL, flags) < 0) return errno;
  return 0;
}

base::Status set_timeouts(int fd) {
  // Splits the milliseconds into seconds and microseconds: 2000 gives 2 and 0, and 2500 would give
  // 2 and 500000.
  timeval tv{static_cast<time_t>(kTimeout.count() / 1000), static_cast<suseconds_t>(kTimeout.count() % 1000 * 1000)};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return base::fail(io::fs::os_error(errno));
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return base::fail(io::fs::os_error(errno));
  return {};
}

base::Status send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // `send` may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an EPIPE error instead of a signal that could end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::fail(io::fs::os_error(n < 0 ? errno : EPIPE));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::string> receive_all(int fd, std::chrono::milliseconds whole) {
  const auto deadline = std::chrono::steady_clock::now() + whole;
  std::string got;
  char buf[16384];
  while (got.size() < kMaxBytes) {
    // Rounded up so that 0.3 ms left still counts as 1 ms; the limit is reported only once the
    // deadline is really reached.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return base::fail(base::Error::format("the engine did not finish its answer within {} ms", whole.count()));
    pollfd p{fd, POLLIN, 0};
    // Waits for the shorter of the two limits: 2000 ms when 8000 are left, 700 when 700 are left.
    int ready = poll(&p, 1, static_cast<int>(std::min(left, kTimeout).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::fail(io::fs::os_error(errno));
    if (ready == 0 && left <= kTimeout) continue;  // the whole limit: said above
    // A full `kTimeout` passed in silence with time still left overall, reported as the error a
    // timed-out `recv` would give.
    if (ready == 0) return base::fail(io::fs::os_error(EAGAIN));
    // Never asks for more than the room left, so `got` cannot grow past `kMaxBytes`.
    std::size_t want = std::min(sizeof buf, kMaxBytes - got.size());
    ssize_t n = ::recv(fd, buf, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(io::fs::os_error(errno));
    // The peer has closed, which marks the end of the answer because the request asks for
    // `Connection: close`.
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Whether `pos` falls inside a multi-byte UTF-8 character of `text`.
bool inside_char(std::string_view text, std::size_t pos) {
  return pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80;
}

std::optional<std::uint64_t> hex_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    int d = base::text::hex_digit_value(c);
    // Tested before the shift, which would otherwise push the top four bits out and turn an
    // oversized length into a small one. For `1f`, `v` goes 1, then 16 + 15 = 31.
    if (d < 0 || v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

}  // namespace

base::Result<std::string> unchunk(std::string_view body) {
  std::string out;
  while (true) {
    // Each round takes one chunk. For `5\r\nhello\r\n0\r\n\r\n` the size line gives 5, `hello` is
    // copied, its line end is dropped, and the 0 ends the loop.
    std::size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) return base::fail(base::Error("a chunked body ended mid-header"));
    std::string_view line = body.substr(0, eol);
    // Anything after `;` is a chunk extension and is ignored; without one, `find` gives `npos` and
    // the whole line is kept.
    std::string_view size_text = base::text::trim(line.substr(0, line.find(';')));
    auto size = hex_size(size_text);
    if (!size) {
      return base::fail(base::Error("invalid hexadecimal number")
                            .context(fmt::format("`{}` is not a chunk length", size_text)));
    }
    if (*size == 0) return out;
    body.remove_prefix(eol + 2);
    // The length is compared at its full 64 bits before any cast, and must be known to fit before
    // `inside_char` and `substr` use it.
    if (*size > body.size() || inside_char(body, static_cast<std::size_t>(*size))) {
      return base::fail(base::Error::format("a chunked body claimed {} bytes and sent {} that do not divide there",
                                            *size, body.size()));
    }
    out.append(body.substr(0, static_cast<std::size_t>(*size)));
    body.remove_prefix(static_cast<std::size_t>(*size));
    if (body.starts_with("\r\n")) body.remove_prefix(2);
  }
}

base::Result<std::string> response_body(std::string_view response) {
  std::size_t split = response.find("\r\n\r\n");
  std::size_t gap = 4;
  // Falls back to bare line feeds for the blank line after the headers; `gap` keeps that separator
  // out of the body.
  if (split == std::string_view::npos) {
    split = response.find("\n\n");
    gap = 2;
  }
  if (split == std::string_view::npos)
    return base::fail(base::Error("the endpoint did not send a complete HTTP response"));
  std::string_view head = response.substr(0, split);
  std::string_view body = response.substr(split + gap);
  std::string_view status = head.substr(0, head.find('\n'));
  if (status.ends_with('\r')) status.remove_suffix(1);
  if (status.find(" 200") == std::string_view::npos)
    return base::fail(base::Error::format("the metrics endpoint answered `{}`", base::text::trim(status)));
  // Header names are case-insensitive, so the search runs on a lowered copy of the head while the
  // body stays untouched.
  std::string lower(head);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.find("transfer-encoding: chunked") != std::string::npos) return unchunk(body);
  return std::string(body);
}

base::Result<std::string> HttpScraper::scrape(std::uint16_t port) {
  const std::string where = fmt::format("127.0.0.1:{}", port);
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return base::fail(io::fs::os_error(errno).context(fmt::format("{} is not answering", where)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (int err = connect_within(sock.get(), addr))
    return base::fail(io::fs::os_error(err).context(fmt::format("{} is not answering", where)));
  BASE_TRY(set_timeouts(sock.get()));
  std::string request = fmt::format(
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/plain\r\nConnection: close\r\n\r\n", port);
  if (auto sent = send_all(sock.get(), request); !sent.ok())
    return base::fail(std::move(sent).error().context("sending the scrape request"));
  // `whole_` is counted from here; connecting and sending have their own limits.
  auto got = receive_all(sock.get(), whole_);
  if (!got.ok()) return base::fail(std::move(got).error().context("reading the exposition"));
  // The temporary text lives until this statement ends, and `response_body` returns its own
  // string, so no view outlives it.
  return response_body(base::text::from_utf8_lossy(*got));
}

}  // namespace launchtelemetry
