// The anchor of bench/mdns_flood.sh: a process that only receives the multicast DNS packets
// an agent would get on the interface named, and drops them. Whatever the agent spends above
// this is the price of looking at the packets.
// Usage: bench_mdns_bare <interface> [port]

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <interface> [port]\n", argv[0]);
    return 2;
  }
  const unsigned index = if_nametoindex(argv[1]);
  const int port = argc > 2 ? std::atoi(argv[2]) : 5353;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  if (index == 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::perror("bench_mdns_bare: binding");
    return 1;
  }
  ip_mreqn group{};
  group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
  group.imr_ifindex = static_cast<int>(index);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    std::perror("bench_mdns_bare: joining the group");
    return 1;
  }
  static unsigned char buf[9001];
  for (;;) recv(fd, buf, sizeof buf, 0);
}
