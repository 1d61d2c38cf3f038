/*
 * Supplies this node's display name and system name, and turns a typed address into socket
 * addresses to dial. For the latter, manual_target first brings the text to host:port form, then
 * resolve_manual splits and checks it before asking the system resolver. Malformed text therefore
 * fails with a fixed message and no lookup.
 */
#include "core/discovery.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/platform.hpp"

namespace discovery {

fleet::DisplayName local_display_name(const io::env::Environment& env) {
  return fleet::DisplayName(platform::hostname_or(env, "corvane-node"));
}

std::string local_os() {
#if defined(__APPLE__)
  return "macOS";
#elif defined(_WIN32)
  return "Windows";
#elif defined(__linux__)
  return "Linux";
#else
  return "Unix";
#endif
}

namespace {

bool is_ipv6(std::string_view text) {
  in6_addr a{};
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  return inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}

}  // namespace

std::string manual_target(std::string_view typed, std::uint16_t default_port) {
  const std::string_view t = base::text::trim(typed);
  if (!t.empty() && t.front() == '[') {
    const auto close = t.find(']');
    if (close != std::string_view::npos) {
      // With default port 9000, "[::1]:80" stays as it is and "[::1]" becomes "[::1]:9000".
      if (close + 1 < t.size() && t[close + 1] == ':') return std::string(t);
      return fmt::format("{}:{}", t, default_port);
    }
  }
  // Must come before the colon test, which would take "::1" for a text that already names its
  // port.
  if (is_ipv6(t)) return fmt::format("[{}]:{}", t, default_port);
  if (t.find(':') != std::string_view::npos) return std::string(t);
  return fmt::format("{}:{}", t, default_port);
}

std::string SocketAddress::to_string() const {
  // The brackets keep the address's own colons apart from the one before the port.
  return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

base::Result<std::vector<SocketAddress>> resolve_manual(std::string_view typed, std::uint16_t default_port) {
  const std::string trimmed(base::text::trim(typed));
  const std::string target = manual_target(trimmed, default_port);
  auto fail = [&](std::string cause) {
    return base::fail(base::Error(std::move(cause)).context(fmt::format("resolving {}", trimmed)));
  };
  // "host:port" with the host possibly in brackets; the port is the text after the last
  // colon, as the resolver of host:port texts takes it.
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return fail("invalid socket address");
  std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  // The resolver wants the bare address, so a matching pair of brackets is removed. Any bracket or
  // colon left in an unpaired host is refused: "[::1" splits into "[:" and "1" and fails here.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string::npos) {
    return fail("invalid socket address");
  }
  // The order matters: at most five characters, all digits, means std::stoul can neither throw nor
  // overflow. The range test then stops values such as 70000, while 0 passes.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    return fail("invalid port value");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps the resolver from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  // A name that exists but has no address is an answer, not a failure.
  if (rc == EAI_NODATA) return std::vector<SocketAddress>{};
  if (rc != 0) return fail(gai_strerror(rc));
  std::vector<SocketAddress> out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    SocketAddress s;
    // Both families fit the buffer, which is sized for the longer IPv6 text. Ports arrive in
    // network byte order and are converted.
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      s.port = ntohs(in->sin_port);
    } else if (a->ai_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      inet_ntop(AF_INET6, &in->sin6_addr, buf, sizeof buf);
      s.port = ntohs(in->sin6_port);
      s.v6 = true;
    } else {
      continue;
    }
    s.ip = buf;
    out.push_back(std::move(s));
  }
  // The list can be released here because each address was already copied out as text.
  freeaddrinfo(found);
  return out;
}

}  // namespace discovery
