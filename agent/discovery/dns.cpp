/*
 * Turns a DNS message into packet bytes and back. `encode` drives one Writer through the header,
 * the questions and the three record sections, and `decode` takes the same order with one Reader;
 * the first failure ends either call. Each object serves a single packet because names depend on
 * what came before them: the Writer remembers where suffixes were written so that later names can
 * point at them, and the Reader follows such pointers back through the packet. Both count the
 * steps of reading names the same way against kMaxNameSteps.
 */
#include "agent/discovery/dns.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace discovery::dns {

namespace {

// Folds ASCII only, whatever the locale: bytes from 0x80 up pass unchanged and so compare exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes go first because `std::equal` with three iterators reads as many characters of `b` as
// `a` has.
bool label_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// The key for the labels from `from` to the end. A length byte ahead of each label keeps
// boundaries apart: the labels a and b give 1 a 1 b, the single label ab gives 2 a b.
std::string lowered(const Name& n, std::size_t from) {
  std::string key;
  for (std::size_t i = from; i < n.labels.size(); ++i) {
    key += static_cast<char>(n.labels[i].size());
    for (char c : n.labels[i]) key += lower(c);
  }
  return key;
}

// Builds one packet in `out_`. Pointers count from that buffer's first byte, so the header has to
// go through the same Writer before any name.
class Writer {
 public:
  // Writes labels until the rest of the name matches a suffix written before, then a two-byte
  // pointer in place of that rest. With a.local at offset 12, its local is at 14, so b.local
  // becomes the label b and the bytes c0 0e.
  base::Status name(const Name& n) {
    // The length is counted as if spelled out, starting at 1 for the final zero: _x._tcp.local is
    // 1 + 3 + 5 + 6 = 15. Compression does not lower it.
    std::size_t wire = 1;
    for (const std::string& l : n.labels) {
      if (l.empty() || l.size() > kMaxLabel)
        return base::fail(base::Error::format("the label {:?} is empty or longer than {} bytes", l, kMaxLabel));
      wire += 1 + l.size();
    }
    if (wire > kMaxName) return base::fail(base::Error::format("the name {} is longer than {} bytes", n.text(), kMaxName));
    // The pointers a reader follows from the end of the labels written here.
    std::size_t hops = 0;
    std::vector<std::pair<std::string, std::size_t>> written;
    std::size_t i = 0;
    for (; i < n.labels.size(); ++i) {
      // The longest suffix is tried first, so the first hit saves the most bytes. The match
      // ignores case, so a shared suffix is read back in the case it was first written in.
      std::string key = lowered(n, i);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        u16(static_cast<std::uint16_t>(0xc000 | it->second.at));
        hops = 1 + it->second.hops;
        break;
      }
      // A pointer has 14 bits for its offset, so a suffix at 0x4000 or later could not be reached
      // by one and is not remembered.
      if (out_.size() < 0x4000) written.emplace_back(std::move(key), out_.size());
      out_.push_back(static_cast<std::uint8_t>(n.labels[i].size()));
      out_.insert(out_.end(), n.labels[i].begin(), n.labels[i].end());
    }
    // Only a name spelled out to its end, the root included, gets the zero; otherwise the pointer
    // leads to one.
    if (i == n.labels.size()) out_.push_back(0);
    // Entered only now because `hops` is settled when the loop ends, and it is the same for every
    // suffix written here. If b.local ended in a pointer to local, it has 1 hop, and c.b.local
    // pointing at it has 2.
    for (auto& [key, at] : written) offsets_.emplace(std::move(key), Suffix{at, hops});
    // A reader takes a step for each label, each pointer and the end of every name: a
    // compressed packet can take more than the one it was decoded from, and one its reader
    // refuses is not written.
    steps_ += n.labels.size() + hops + 1;
    // That c.b.local costs 3 labels + 2 hops + 1 end = 6 steps, the count `Reader::name` reaches
    // too. Its bytes are already in `out_`, so the Writer is of no use after this failure.
    if (steps_ > kMaxNameSteps)
      return base::fail(base::Error::format("the packet's names would take more than {} steps to read", kMaxNameSteps));
    return {};
  }
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  std::size_t size() const { return out_.size(); }
  void patch16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  // Where a name's suffix was written, and the pointers read from there to its end.
  struct Suffix {
    std::size_t at;
    std::size_t hops;
  };
  std::vector<std::uint8_t> out_;
  std::map<std::string, Suffix> offsets_;
  std::size_t steps_ = 0;  // of every name written so far, as a reader counts them
};

// The form of the data follows the variant alternative held, while `r.type` is written as it
// stands, so the caller has to keep the two in agreement; `data_fits_type` tests that.
base::Status write_record(Writer& w, const Record& r) {
  BASE_TRY(w.name(r.name));
  w.u16(r.type);
  w.u16(static_cast<std::uint16_t>(r.klass | (r.cache_flush ? kTopBit : 0)));
  w.u32(r.ttl);
  // The length is unknown until the names in the data have been compressed, so a zero holds its
  // place and is patched once the data is written.
  std::size_t len_at = w.size();
  w.u16(0);
  std::size_t start = w.size();
  struct Visit {
    Writer& w;
    base::Status operator()(const V4& a) { return w.bytes(a.data(), a.size()), base::Status{}; }
    base::Status operator()(const V6& a) { return w.bytes(a.data(), a.size()), base::Status{}; }
    base::Status operator()(const Ptr& p) { return w.name(p.target); }
    base::Status operator()(const Srv& s) {
      w.u16(s.priority);
      w.u16(s.weight);
      w.u16(s.port);
      return w.name(s.target);
    }
    base::Status operator()(const Txt& t) {
      // An empty TXT record still holds one empty string.
      if (t.strings.empty()) w.u8(0);
      // A single length byte precedes each string, hence the limit of 255.
      for (const std::string& s : t.strings) {
        if (s.size() > 255) return base::fail(base::Error::format("a TXT string of {} bytes exceeds 255", s.size()));
        w.u8(static_cast<std::uint8_t>(s.size()));
        w.bytes(s.data(), s.size());
      }
      return {};
    }
    base::Status operator()(const Opaque& o) { return w.bytes(o.bytes.data(), o.bytes.size()), base::Status{}; }
  };
  BASE_TRY(std::visit(Visit{w}, r.data));
  std::size_t len = w.size() - start;
  if (len > 0xffff) return base::fail(base::Error("a record's data exceeds 65535 bytes"));
  w.patch16(len_at, static_cast<std::uint16_t>(len));
  return {};
}

// A cursor over one packet. `at_` never passes the packet's end, which the subtractions in `take`
// and `remaining` rely on.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}

  base::Result<std::uint8_t> u8() {
    if (at_ + 1 > p_.size()) return base::fail(truncated());
    return p_[at_++];
  }
  base::Result<std::uint16_t> u16() {
    if (at_ + 2 > p_.size()) return base::fail(truncated());
    std::uint16_t v = static_cast<std::uint16_t>(p_[at_] << 8 | p_[at_ + 1]);
    at_ += 2;
    return v;
  }
  base::Result<std::uint32_t> u32() {
    auto hi = BASE_TRY(u16());
    auto lo = BASE_TRY(u16());
    return static_cast<std::uint32_t>(hi) << 16 | lo;
  }
  // Compared by subtraction so that a large `n` cannot wrap a sum. The span returned looks into
  // the packet and copies nothing.
  base::Result<std::span<const std::uint8_t>> take(std::size_t n) {
    if (n > p_.size() - at_) return base::fail(truncated());
    auto s = p_.subspan(at_, n);
    at_ += n;
    return s;
  }
  std::size_t at() const { return at_; }
  std::size_t remaining() const { return p_.size() - at_; }

  // A name at the cursor. Each pointer must point before the label that holds it, so a
  // chain of pointers always ends, and at a label, as every encoder's do, so that a name
  // takes no more jumps than it has labels; the name's wire length is bounded like any
  // name's, and the steps of all the packet's names by kMaxNameSteps.
  base::Result<Name> name() {
    Name n;
    std::size_t pos = at_;
    std::size_t lowest = at_;  // every pointer must go below this
    bool jumped = false, landed = false;
    std::size_t wire = 1;
    for (;;) {
      if (pos >= p_.size()) return base::fail(truncated());
      if (++steps_ > kMaxNameSteps)
        return base::fail(base::Error::format("the packet's names take more than {} steps to read", kMaxNameSteps));
      std::uint8_t len = p_[pos];
      // Both top bits set mark a pointer; the other 14 bits are an offset from the packet's start,
      // so c0 0e gives 14.
      if ((len & 0xc0) == 0xc0) {
        if (landed) return base::fail(base::Error("a compression pointer points at another pointer"));
        if (pos + 1 >= p_.size()) return base::fail(truncated());
        std::size_t target = static_cast<std::size_t>(len & 0x3f) << 8 | p_[pos + 1];
        // `lowest` begins at the name's own start and drops to each target taken. Labels read
        // forward from a target can run back into the same pointer; its target then equals
        // `lowest` and is refused.
        if (target >= lowest) return base::fail(base::Error("a compression pointer loops or points forwards"));
        // What follows the name in the packet begins after its first pointer, so later jumps leave
        // the cursor alone.
        if (!jumped) at_ = pos + 2;
        jumped = landed = true;
        lowest = target;
        pos = target;
        continue;
      }
      landed = false;
      // Past this check both top bits are clear, so `len` is at most 63 and needs no test against
      // kMaxLabel.
      if ((len & 0xc0) != 0) return base::fail(base::Error::format("unknown label type 0x{:02x}", len & 0xc0));
      if (len == 0) {
        if (!jumped) at_ = pos + 1;
        return n;
      }
      wire += 1 + len;
      if (wire > kMaxName) return base::fail(base::Error::format("a name longer than {} bytes", kMaxName));
      if (pos + 1 + len > p_.size()) return base::fail(truncated());
      n.labels.emplace_back(reinterpret_cast<const char*>(p_.data() + pos + 1), len);
      pos += 1 + len;
    }
  }

 private:
  static base::Error truncated() { return base::Error("the packet is truncated"); }
  std::span<const std::uint8_t> p_;
  std::size_t at_ = 0;
  std::size_t steps_ = 0;  // of every name read so far
};

// The cursor must finish exactly at `end`, or the next record would be read from the wrong place.
// `read_record` has already checked that `len` bytes remain.
base::Result<RData> read_rdata(Reader& r, std::uint16_t t, std::size_t len) {
  std::size_t end = r.at() + len;
  // A name finds its own end, so PTR and SRV data is checked after reading. Only bytes at the
  // cursor count: a name that is just a pointer fills 2, however long the name it leads to.
  auto exact = [&](RData d) -> base::Result<RData> {
    if (r.at() != end)
      return base::fail(base::Error::format("a record of type {} does not fill its {} bytes of data", t, len));
    return d;
  };
  switch (t) {
    case type::A:
    case type::AAAA: {
      std::size_t want = t == type::A ? 4 : 16;
      if (len != want) return base::fail(base::Error::format("an address record of {} bytes", len));
      auto b = BASE_TRY(r.take(len));
      if (t == type::A) {
        V4 a;
        std::copy(b.begin(), b.end(), a.begin());
        return RData(a);
      }
      V6 a;
      std::copy(b.begin(), b.end(), a.begin());
      return RData(a);
    }
    case type::PTR: {
      auto n = BASE_TRY(r.name());
      return exact(Ptr{std::move(n)});
    }
    case type::SRV: {
      Srv s;
      s.priority = BASE_TRY(r.u16());
      s.weight = BASE_TRY(r.u16());
      s.port = BASE_TRY(r.u16());
      s.target = BASE_TRY(r.name());
      return exact(std::move(s));
    }
    case type::TXT: {
      // No data reads as the one empty string it is written as, so that both forms agree.
      if (len == 0) return RData(Txt{{""}});
      Txt txt;
      // Each string is held to `end` before it is taken, so the loop stops exactly there and needs
      // no `exact`. In 5 bytes of data a first length of 4 fits, and 5 is refused.
      while (r.at() < end) {
        auto n = BASE_TRY(r.u8());
        if (r.at() + n > end) return base::fail(base::Error("a TXT string runs past its record"));
        auto b = BASE_TRY(r.take(n));
        txt.strings.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      }
      return RData(std::move(txt));
    }
    // The bytes are copied as they are; a compression pointer inside them is not followed.
    default: {
      auto b = BASE_TRY(r.take(len));
      return RData(Opaque{{b.begin(), b.end()}});
    }
  }
}

// A question, or the same three fields at the head of a record (where the class's top bit
// flushes caches rather than asking for a unicast reply).
base::Result<Question> read_question(Reader& r) {
  Question q;
  q.name = BASE_TRY(r.name());
  q.type = BASE_TRY(r.u16());
  auto klass = BASE_TRY(r.u16());
  q.klass = klass & ~kTopBit;
  q.unicast_response = (klass & kTopBit) != 0;
  return q;
}

base::Result<Record> read_record(Reader& r) {
  Question head = BASE_TRY(read_question(r));
  Record rec;
  rec.name = std::move(head.name);
  rec.type = head.type;
  rec.klass = head.klass;
  rec.cache_flush = head.unicast_response;
  rec.ttl = BASE_TRY(r.u32());
  auto len = BASE_TRY(r.u16());
  // Checked first, so that a record cannot claim more than the packet holds.
  if (len > r.remaining()) return base::fail(base::Error("the packet is truncated"));
  rec.data = BASE_TRY(read_rdata(r, rec.type, len));
  return rec;
}

}  // namespace

// The four counts go out in the order the sections follow, since `decode` pairs them by position.
// The size is checked last, so an oversized message is built in full before it is refused.
base::Result<std::vector<std::uint8_t>> encode(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xffff) return base::fail(base::Error("too many entries for one packet"));
    w.u16(static_cast<std::uint16_t>(n));
  }
  for (const Question& q : m.questions) {
    BASE_TRY(w.name(q.name));
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(q.klass | (q.unicast_response ? kTopBit : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const Record& r : *section) BASE_TRY(write_record(w, r));
  if (w.size() > kMaxPacket)
    return base::fail(base::Error::format("a packet of {} bytes exceeds the {}-byte limit", w.size(), kMaxPacket));
  return w.take();
}

base::Result<Message> decode(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacket)
    return base::fail(base::Error::format("a packet of {} bytes exceeds the {}-byte limit", packet.size(), kMaxPacket));
  Reader r(packet);
  Message m;
  m.id = BASE_TRY(r.u16());
  m.flags = BASE_TRY(r.u16());
  std::uint16_t counts[4];
  for (auto& c : counts) c = BASE_TRY(r.u16());
  // Every entry takes at least five bytes; more than could fit is refused before any
  // memory is set aside for them.
  const std::size_t entries = std::size_t{counts[0]} + counts[1] + counts[2] + counts[3];
  // Summed as `std::size_t`, four counts of 65535 give 262140 and do not wrap. The largest packet
  // has 8988 bytes after its header, so this check alone would let 1797 entries through; the next
  // one caps them.
  if (entries * 5 > r.remaining()) return base::fail(base::Error("the packet is truncated"));
  if (entries > kMaxEntries)
    return base::fail(base::Error::format("a packet of {} entries exceeds the {}-entry limit", entries, kMaxEntries));
  m.questions.reserve(counts[0]);
  for (std::uint16_t i = 0; i < counts[0]; ++i) m.questions.push_back(BASE_TRY(read_question(r)));
  std::vector<Record>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(counts[s + 1]);
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = BASE_TRY(read_record(r));
      sections[s]->push_back(std::move(rec));
    }
  }
  return m;
}

// Empty labels are skipped: a..b reads as a and b, and a lone dot gives the root name, which has
// no labels. Lengths are left to `Writer::name` to check.
Name Name::parse(std::string_view dotted) {
  Name n;
  while (!dotted.empty()) {
    std::size_t dot = dotted.find('.');
    if (dot != 0) n.labels.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return n;
}

// `parse` does not undo the escapes: the single label a.b becomes a\.b. here, which would parse as
// two labels.
std::string Name::text() const {
  std::string out;
  for (const std::string& l : labels) {
    for (char c : l) {
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
    out += '.';
  }
  return out.empty() ? "." : out;
}

Name Name::prepend(std::string label) const {
  Name n;
  n.labels.reserve(labels.size() + 1);
  n.labels.push_back(std::move(label));
  n.labels.insert(n.labels.end(), labels.begin(), labels.end());
  return n;
}

// Also false when the numbers of labels differ. The defaulted comparisons of Question, Srv, Ptr
// and Record come through here, so they ignore case in names, while TXT strings compare byte for
// byte.
bool Name::operator==(const Name& other) const {
  return std::equal(labels.begin(), labels.end(), other.labels.begin(), other.labels.end(), label_equal);
}

// A type without a form of its own, such as NSEC, must hold Opaque, which is what `read_rdata`
// returns for it.
bool data_fits_type(const Record& r) {
  switch (r.type) {
    case type::A: return std::holds_alternative<V4>(r.data);
    case type::AAAA: return std::holds_alternative<V6>(r.data);
    case type::PTR: return std::holds_alternative<Ptr>(r.data);
    case type::SRV: return std::holds_alternative<Srv>(r.data);
    case type::TXT: return std::holds_alternative<Txt>(r.data);
    default: return std::holds_alternative<Opaque>(r.data);
  }
}

// `cache_flush` is left out of the comparison as well as the TTL.
bool Record::same_rdata(const Record& other) const {
  return name == other.name && type == other.type && klass == other.klass && data == other.data;
}

}  // namespace discovery::dns
