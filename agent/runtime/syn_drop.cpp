#include "agent/runtime/syn_drop.hpp"

#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>

namespace runtime {

namespace {

using boost::system::error_code;

// A classic filter run on each packet with the TCP header at offset 0; it answers with the
// bytes to keep, none to drop the packet. Conditional jumps reach 255 instructions at most, so
// every jump to a label goes through an unconditional one.
class Program {
 public:
  enum Label { accept, drop, count };

  void op(std::uint16_t code, std::uint32_t k, std::uint8_t jt = 0, std::uint8_t jf = 0) {
    insns_.push_back(sock_filter{code, jt, jf, k});
  }
  // Whether the accumulator equals `k`: then on to `to`, else past it.
  void jump_if_equal(std::uint32_t k, Label to) {
    op(BPF_JMP | BPF_JEQ | BPF_K, k, 0, 1);
    jump(to);
  }
  void jump(Label to) { pending_[to].push_back(unconditional()); }
  // An unconditional jump whose target `land` sets later; its place.
  std::size_t unconditional() {
    op(BPF_JMP | BPF_JA, 0);
    return insns_.size() - 1;
  }
  void land(std::size_t jump) { insns_[jump].k = static_cast<std::uint32_t>(insns_.size() - jump - 1); }
  void place(Label label) {
    for (std::size_t at : pending_[label]) land(at);
    pending_[label].clear();
  }
  // A search of the sorted `values` for the accumulator: on a match to `found`, else on to
  // what follows.
  void search(std::span<const std::uint32_t> values, Label found) {
    if (values.size() <= 4) {
      for (std::uint32_t v : values) jump_if_equal(v, found);
      return;
    }
    const std::size_t mid = values.size() / 2;
    op(BPF_JMP | BPF_JGE | BPF_K, values[mid], 0, 1);
    const std::size_t upper = unconditional();
    search(values.first(mid), found);
    const std::size_t after = unconditional();
    land(upper);
    search(values.subspan(mid), found);
    land(after);
  }
  sock_fprog program() { return sock_fprog{static_cast<unsigned short>(insns_.size()), insns_.data()}; }

 private:
  std::vector<sock_filter> insns_;
  std::vector<std::size_t> pending_[count];
};

std::vector<std::uint32_t> sorted(const std::vector<asio::ip::address_v4>& addresses, std::size_t most,
                                  std::uint32_t mask) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < std::min(most, addresses.size()); ++i) out.push_back(addresses[i].to_uint() & mask);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

constexpr std::uint32_t kFlagsAt = 13;  // in the TCP header
constexpr std::uint32_t kSyn = 0x02, kAck = 0x10;
constexpr std::uint32_t kSourceAt = 12;  // in the IPv4 header
constexpr std::uint32_t kPrefixMask = 0xffffff00u;

}  // namespace

error_code drop_syns(asio::ip::tcp::acceptor& acceptor, const SynDrops& drops) {
  const int fd = acceptor.native_handle();
  const auto prefixes = sorted(drops.prefixes, kMostDropped, kPrefixMask);
  if (prefixes.empty()) {
    const int none = 0;  // the option takes no value, but the call wants room for one
    if (::setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof none) != 0 && errno != ENOENT)
      return error_code(errno, boost::system::system_category());
    return {};
  }
  Program p;
  p.op(BPF_LD | BPF_B | BPF_ABS, kFlagsAt);
  p.op(BPF_ALU | BPF_AND | BPF_K, kSyn | kAck);
  p.op(BPF_JMP | BPF_JEQ | BPF_K, kSyn, 1, 0);
  p.jump(Program::accept);
  p.op(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF) + kSourceAt);
  p.search(sorted(drops.except, kMostExcepted, ~0u), Program::accept);
  p.op(BPF_ALU | BPF_AND | BPF_K, kPrefixMask);
  p.search(prefixes, Program::drop);
  p.place(Program::accept);
  p.op(BPF_RET | BPF_K, ~0u);
  p.place(Program::drop);
  p.op(BPF_RET | BPF_K, 0);
  const sock_fprog program = p.program();
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
    return error_code(errno, boost::system::system_category());
  return {};
}

}  // namespace runtime
