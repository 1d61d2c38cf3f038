// The bench host's artifact list and the chunks through which peers fetch artifacts.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "agent/bench/host.hpp"
#include "agent/bench/ports_std.hpp"

namespace bench::host {

using msg::bench::BenchRefusal;
using msg::bench_event::ArtifactKind;
using msg::bench_event::ArtifactMeta;
using msg::bench_event::EventKind;

namespace {

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
// hence the extra byte; the string is cut to the returned length afterwards. Four input bytes
// reserve 4 * 2 + 1 = 9 and leave 8.
std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(len < 0 ? 0 : static_cast<std::size_t>(len));
  return out;
}

// Names that could leave the artifacts directory or reach the job's own files are never
// looked up; ".sig" alone is a plain name.
bool refused_name(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return true;
  return !name.empty() && name.front() == '.' && name != ".sig";
}

}  // namespace

base::Result<std::vector<ArtifactMeta>> BenchHost::artifacts(const JobId& job) {
  // The record comes first: an unknown job fails before its journal is opened, and its sha and
  // gate are needed for the child log's path below.
  auto r = BASE_TRY(store_.load(job));
  auto j = BASE_TRY(journal(job));
  auto events = BASE_TRY(j.replay(1));
  std::vector<ArtifactMeta> out;
  for (auto& e : events)
    if (auto* a = std::get_if<EventKind::Artifact>(&e.kind.v)) out.push_back(std::move(a->meta));
  auto log = store_.child_log_path(job);
  struct stat st {};
  // A child log that is missing or cannot be hashed is left out; the journaled artifacts are still
  // returned.
  if (::stat(log.c_str(), &st) == 0) {
    if (auto digest = ports_std::sha256_file(log)) {
      out.push_back(ArtifactMeta{"child.log",
                                 fmt::format(".certify/{}/{}.log", r.spec.sha.short_form(), r.spec.gate.str()),
                                 static_cast<std::uint64_t>(st.st_size), digest->first, ArtifactKind::RunLog});
    }
  }
  return out;
}

BenchRep BenchHost::chunk(const JobId& job, std::string_view name, std::uint64_t offset, std::uint32_t len) {
  if (refused_name(name)) return refuse(BenchRefusal::NoSuchArtifact{std::string(name)});
  auto list = artifacts(job);
  if (!list) return refuse(BenchRefusal::UnknownJob{job});
  // Being listed is the condition for being served: a file in the artifacts directory that no
  // journal event names is answered as no such artifact.
  auto it = std::find_if(list->begin(), list->end(), [&](const ArtifactMeta& m) { return m.name == name; });
  if (it == list->end()) return refuse(BenchRefusal::NoSuchArtifact{std::string(name)});
  auto path = name == "child.log" ? store_.child_log_path(job) : store_.artifacts_dir(job) / std::string(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse(BenchRefusal::NoSuchArtifact{std::string(name)});
  struct stat st {};
  std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::vector<unsigned char> buf(std::min<std::size_t>(len, kMaxChunkLen));
  std::size_t got = 0;
  // A zero length, or an offset too large for a signed 64-bit file position, skips the read and
  // gives an empty chunk.
  if (!buf.empty() && offset <= static_cast<std::uint64_t>(INT64_MAX) &&
      ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0) {
    ssize_t n;
    // One read may return fewer bytes than asked, so the next offset follows from the bytes
    // received, not from the length requested.
    do n = ::read(fd, buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n > 0) got = static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Of a 10-byte file, offset 8 with 2 bytes read reaches 10 and is the end; offset 0 with 4 read
  // is not.
  bool eof = offset + got >= size || offset > UINT64_MAX - got;
  return BenchRep{BenchRep::Chunk{job, std::string(name), offset, base64(buf.data(), got), eof}};
}

}  // namespace bench::host
