/*
 * Fetches a job's artifacts from a bench node: one request gets the list, then each artifact in
 * turn passes a path check, a chunked download into memory, size and digest checks and a write to
 * a new file. Writing starts only after the whole content has been checked, so a bad transfer
 * leaves nothing on disk for that artifact. Chunk requests go to the address that answered the
 * list. The first failure ends the whole run.
 */
#include "cli/commands/bench/fetch.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/commands/bench/digest.hpp"

namespace commands::bench {

namespace {

namespace fs = std::filesystem;
using msg::bench::BenchRep;
using msg::bench::BenchReq;
using msg::bench_event::ArtifactMeta;

BenchError io_error(std::string message) { return BenchError::create(BenchExit::Usage, "io", std::move(message)); }

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

// `a` gives 26 and `0` gives 52. `=` gives -1 like any other foreign character, so padding must be
// counted before this is called.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // The close's own error, which is where some file systems report a failed write.
  int release_and_close() {
    // fd_ is cleared before the close, so the destructor does not close the number again, even
    // when this close fails.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

// Each four symbols make 24 bits, cut into three bytes less one per padding sign. `TWE=` gives 19,
// 22 and 4, so n is 0x4D6100 and the output is `Ma`. An empty text gives an empty string.
base::Result<std::string, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return base::fail(fmt::format("invalid length {}", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::size_t pad = 0;
    // Padding counts only in the last group; an `=` elsewhere reaches sextet and is refused as an
    // invalid byte.
    if (last) {
      if (text[at + 3] == '=') ++pad;
      if (pad && text[at + 2] == '=') ++pad;
    }
    std::array<int, 4> v{};
    for (std::size_t i = 0; i < 4 - pad; ++i) {
      v[i] = sextet(text[at + i]);
      if (v[i] < 0) return base::fail(fmt::format("invalid byte {}, offset {}", static_cast<int>(
                                                      static_cast<unsigned char>(text[at + i])), at + i));
    }
    const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                            std::uint32_t(v[3]);
    // The bits the padding drops must be zero: otherwise two texts would decode alike.
    if ((pad == 1 && (v[2] & 0x3) != 0) || (pad == 2 && (v[1] & 0xf) != 0)) {
      // The last real symbol sits at 3 - pad. In `TR==` pad is 2 and R is 17, whose low four bits
      // are 1, so it is refused at offset 1, while `TQ==` decodes to `M`.
      return base::fail(fmt::format("invalid last symbol {}, offset {}", text[at + 3 - pad], at + 3 - pad));
    }
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

base::Result<void, BenchError> check_relative_path(const ArtifactMeta& meta) {
  const std::string& path = meta.relative_path;
  if (path.empty()) {
    return base::fail(
        BenchError::create(BenchExit::Usage, "bad_args", fmt::format("artifact {} has an empty path", meta.name)));
  }
  // A leading slash, a backslash anywhere, or an empty, `.` or `..` part is refused: `a//b`, `a/`
  // and `a/../b` fail, while `logs/run.txt` passes as two parts. Only the text is read, never the
  // disk.
  bool plain = path.front() != '/' && path.find('\\') == std::string::npos;
  std::size_t start = 0;
  while (plain) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos
                                                                                                   : slash - start);
    if (part.empty() || part == "." || part == "..") plain = false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (plain) return {};
  return base::fail(BenchError::create(BenchExit::Usage, "bad_args",
                                       fmt::format("artifact {} names {}, which is not a plain relative path",
                                                   meta.name, base::text::debug_str(path))));
}

base::Result<void, std::string> write_new_file(const fs::path& path, std::string_view bytes) {
  // Takes the error number as an argument, so a cleanup call made in between cannot change the
  // reason reported.
  auto failed = [&](int e) { return fmt::format("writing {}: {}", path.string(), errno_text(e)); };
  // Refuse an existing file before any work, and again at the final step, where it counts.
  if (::access(path.c_str(), F_OK) == 0) return base::fail(failed(EEXIST));
  // The bytes go to a sibling first: the destination appears whole or not at all.
  const fs::path part = path.parent_path() / fmt::format(".{}.part-{}", path.filename().string(), ::getpid());
  {
    Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) return base::fail(failed(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A write may take fewer bytes than asked, so the loop goes on from done. Zero bytes written
      // counts as EIO, since retrying could loop forever.
      if (n <= 0) {
        const int e = n < 0 ? errno : EIO;
        ::unlink(part.c_str());
        return base::fail(failed(e));
      }
      done += static_cast<std::size_t>(n);
    }
    // The file is closed before the rename, so a write error reported only at close still keeps
    // the destination from appearing.
    if (int e = fd.release_and_close(); e != 0) {
      ::unlink(part.c_str());
      return base::fail(failed(e));
    }
  }
  int e = 0;
  // On success the part name is gone. On failure the error is kept in e before unlink can
  // overwrite errno; after a successful link that unlink drops only the spare name, and the file
  // stays under path.
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    e = errno;
    // A file system without the no-replace rename: a hard link refuses an existing name too.
    if (e == EINVAL || e == ENOSYS) e = ::link(part.c_str(), path.c_str()) == 0 ? 0 : errno;
    ::unlink(part.c_str());
  }
  if (e != 0) return base::fail(failed(e));
  return {};
}

base::Result<Listed, BenchError> list_artifacts(session::BenchSession& s, const Node& node,
                                                const msg::bench::JobId& job) {
  const BenchReq req{BenchReq::ArtifactList{job}};
  auto answer = s.request(node.text, node.addrs, req);
  if (!answer) return base::fail(std::move(answer).error());
  auto* listed = std::get_if<BenchRep::Artifacts>(&answer->rep.v);
  if (!listed) return base::fail(BenchError::from_reply(node.text, answer->rep));
  return Listed{std::move(listed->items), answer->address};
}

namespace {

// The whole artifact in memory, every byte accounted for.
base::Result<std::string, BenchError> download(session::BenchSession& s, const Node& node,
                                               const address::Endpoint& at, const msg::bench::JobId& job,
                                               const ArtifactMeta& meta) {
  std::string data;
  for (;;) {
    // The next offset is the count of bytes held, so a short chunk is simply continued. With full
    // chunks, 1200000 bytes are asked for at 0, 524288 and 1048576.
    const std::uint64_t offset = data.size();
    const BenchReq req{BenchReq::ArtifactChunk{job, meta.name, offset, kChunkLen}};
    auto answer = s.request(node.text, {at}, req);
    if (!answer) return base::fail(std::move(answer).error());
    const auto* chunk = std::get_if<BenchRep::Chunk>(&answer->rep.v);
    if (!chunk) return base::fail(BenchError::from_reply(node.text, answer->rep));
    if (chunk->offset != offset) {
      return base::fail(
          io_error(fmt::format("artifact {}: asked for offset {}, got {}", meta.name, offset, chunk->offset))
              .with_node(node.text));
    }
    auto bytes = decode_base64(chunk->data_b64);
    if (!bytes) return base::fail(io_error(fmt::format("artifact {}: bad base64: {}", meta.name, bytes.error())));
    data += *bytes;
    // Tested after each chunk, so a node that keeps sending is stopped once it passes the promised
    // size, not when memory runs out.
    if (data.size() > meta.bytes) {
      return base::fail(io_error(fmt::format("artifact {}: more than the {} bytes promised", meta.name, meta.bytes)));
    }
    if (chunk->eof) break;
    // Tested after eof, so an empty last chunk is accepted, as for an artifact of zero bytes.
    // Without eof, an empty chunk would make the loop ask for the same offset again and again.
    if (bytes->empty()) {
      return base::fail(
          io_error(fmt::format("artifact {}: empty chunk before eof at offset {}", meta.name, data.size())));
    }
  }
  return data;
}

}  // namespace

base::Result<std::vector<FetchedFile>, BenchError> fetch_artifacts(session::BenchSession& s, const Node& node,
                                                                   const msg::bench::JobId& job,
                                                                   const fs::path& dest) {
  auto listed = list_artifacts(s, node, job);
  if (!listed) return base::fail(std::move(listed).error());
  std::vector<FetchedFile> out;
  for (const ArtifactMeta& meta : listed->items) {
    // Must come before the join: in std::filesystem an absolute right side replaces dest, and `..`
    // would lead out of it.
    if (auto plain = check_relative_path(meta); !plain) return base::fail(std::move(plain).error());
    const fs::path target = dest / meta.relative_path;
    auto data = download(s, node, listed->answered, job, meta);
    if (!data) return base::fail(std::move(data).error());
    // download stops only an excess, so an eof that came too early is caught here.
    if (data->size() != meta.bytes) {
      return base::fail(
          io_error(fmt::format("artifact {}: {} bytes arrived, {} promised", meta.name, data->size(), meta.bytes)));
    }
    const std::string digest = sha256_hex(*data);
    // The two digests are compared as text, so upper-case hex from the node would not match.
    if (digest != meta.sha256) {
      return base::fail(
          io_error(fmt::format("artifact {}: sha256 {} arrived, {} promised", meta.name, digest, meta.sha256)));
    }
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return base::fail(io_error(fmt::format("creating {}: {}", target.parent_path().string(), ec.message())));
    if (auto written = write_new_file(target, *data); !written) return base::fail(io_error(written.error()));
    out.push_back(FetchedFile{meta.name, meta.relative_path, target.string(), data->size(), digest});
  }
  return out;
}

}  // namespace commands::bench
