/*
 * Keeps benchmark jobs on disk: a directory per job with its record in job.json, and key index
 * files that each hold the id of the job a key stands for. Records and index files are both
 * replaced through write_atomic. The first successful list scans the disk into a shared in-memory
 * index, which save and remove then keep in step through note and drop, while load and by_key read
 * the files. A job is created record first and key entry last, and sweep_unindexed relies on that
 * order to recognise a creation that was cut short.
 */
#include "agent/bench/job.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/text.hpp"
#include "core/io/fs.hpp"
#include "protocol/json/codec.hpp"

namespace bench::job {

namespace stdfs = std::filesystem;

namespace {

// Keeps temporary names apart between threads of this process; the pid in the name does so between
// processes.
std::atomic<unsigned long long> g_temp_seq{0};

base::Error io_error(std::error_code ec) { return io::fs::os_error(ec); }

// Writes all of `bytes` to a fresh file at `path`; the errno of the failing step, or 0.
int write_file(const stdfs::path& path, std::string_view bytes) {
  // O_TRUNC empties a leftover of the same name, and O_NOFOLLOW makes the open fail when the last
  // path component is a symbolic link.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = write_all(fd, bytes);
  // Closing can be the first place a failed write shows up, so its error counts, but it never
  // replaces an earlier one.
  if (close(fd) != 0 && errno != EINTR && err == 0) err = errno;
  return err;
}

// Ids in descending byte order, a longer id before its own prefix.
bool newer_first(const JobRecord& a, const JobRecord& b) {
  if (a.created_at_s != b.created_at_s) return a.created_at_s > b.created_at_s;
  return a.id.str() > b.id.str();
}

}  // namespace

// Returns 0 or the errno value. A write may take only part of the bytes: if 4 of 10 are accepted,
// the next pass offers the other 6.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

msg::bench::JobSummary JobRecord::summary() const {
  return msg::bench::JobSummary{id, key, spec.sha, spec.gate, state, created_at_s, updated_at_s, seq_high, outcome};
}

std::string to_file_text(const JobRecord& r) { return json::to_pretty_json(r); }

base::Result<JobRecord, json::Error> from_file_text(std::string_view text) { return json::from_text<JobRecord>(text); }

// The temporary file sits beside its target, so the rename stays within one directory. With pid 42
// and n 3, job.json becomes job.tmp.42.3; a name whose only dot comes first, like .sig, is kept
// whole as .sig.tmp.42.3.
stdfs::path temp_path(const stdfs::path& path, unsigned long long n) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();
  name.resize(dot);
  stdfs::path out = path;
  out.replace_filename(fmt::format("{}.tmp.{}.{}", name, static_cast<long long>(getpid()), n));
  return out;
}

// Readers of the path find either the old contents or all of the new ones, because the rename
// swaps the finished file in as one step.
base::Status write_atomic(const stdfs::path& path, std::string_view bytes) {
  stdfs::path tmp = temp_path(path, g_temp_seq.fetch_add(1, std::memory_order_relaxed));
  if (int err = write_file(tmp, bytes); err != 0) {
    (void)unlink(tmp.c_str());
    return base::fail(io::fs::os_error(err).context(fmt::format("writing {}", tmp.string())));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before the unlink, which may overwrite errno.
    int err = errno;
    (void)unlink(tmp.c_str());
    return base::fail(io::fs::os_error(err).context(fmt::format("renaming into {}", path.string())));
  }
  return {};
}

std::uint64_t now_s(std::chrono::system_clock::time_point now) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock set before 1970 gives 0; converting the negative count would give a huge number.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t now_s() { return now_s(std::chrono::system_clock::now()); }

// The lock is held through the first scan, so a note or drop made meanwhile waits and is applied
// on top of what the scan read. A failed scan returns with scanned still false, and the next call
// tries again.
base::Result<std::vector<JobRecord>> JobStore::list(std::optional<JobState> only) const {
  std::lock_guard lock(index_->mu);
  if (!index_->scanned) {
    auto found = BASE_TRY(scan());
    for (auto& r : found) index_->jobs.insert_or_assign(r.id.str(), std::move(r));
    index_->scanned = true;
  }
  std::vector<JobRecord> out;
  if (!only) out.reserve(index_->jobs.size());
  for (const auto& [id, r] : index_->jobs)
    if (!only || r.state == *only) out.push_back(r);
  std::stable_sort(out.begin(), out.end(), newer_first);
  return out;
}

void JobStore::note(const JobRecord& r) const {
  std::lock_guard lock(index_->mu);
  // Before the first scan there is nothing to update: save has already put the file in place, so
  // the scan will find it.
  if (index_->scanned) index_->jobs.insert_or_assign(r.id.str(), r);
}

void JobStore::drop(const JobId& id) const {
  std::lock_guard lock(index_->mu);
  index_->jobs.erase(id.str());
}

// Called by list with the index lock held, so nothing in here may call list, note or drop, which
// take the same lock.
base::Result<std::vector<JobRecord>> JobStore::scan() const {
  std::vector<JobRecord> out;
  std::error_code ec;
  stdfs::directory_iterator it(root, ec);
  if (ec) {
    // A root that does not exist yet is an empty store, not a failure.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::fail(io_error(ec).context(fmt::format("listing {}", root.string())));
  }
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = base::text::from_utf8_lossy(it->path().filename().string());
    auto id = JobId::parse(name);
    // Names that are not job ids are passed over, as are records that do not load, so one damaged
    // job does not hide the others.
    if (!id) continue;
    auto r = load(*id);
    if (r) out.push_back(std::move(*r));
  }
  // A failed increment also ends the loop by turning the iterator into the end one; this check
  // keeps a partial listing from passing as complete.
  if (ec) return base::fail(io_error(ec).context(fmt::format("listing {}", root.string())));
  std::stable_sort(out.begin(), out.end(), newer_first);
  return out;
}

base::Result<JobRecord> JobStore::load(const JobId& id) const {
  stdfs::path file = job_dir(id) / "job.json";
  io::fs::StdFileSystem files;
  auto text = files.read_to_string(file);
  if (!text) {
    // The reader's own context names the path again; keep only the system's error.
    base::Error cause = text.error();
    if (auto* ec = cause.find<std::error_code>()) cause = io_error(*ec);
    return base::fail(std::move(cause).context(fmt::format("no job {} ({})", id.str(), file.string())));
  }
  auto r = from_file_text(*text);
  if (!r) return base::fail(json::to_error(r.error()).context(fmt::format("{} is malformed", file.string())));
  return std::move(*r);
}

// The job's directory must exist already. The index is updated only after the file is written, so
// a failed save leaves the listed record as it was.
base::Status JobStore::save(const JobRecord& r) const {
  BASE_TRY(write_atomic(job_dir(r.id) / "job.json", to_file_text(r)));
  note(r);
  return {};
}

// An empty optional means the key has no entry. An entry whose job cannot be loaded is an error
// instead, which keeps submit from making a second job for the key.
base::Result<std::optional<JobRecord>> JobStore::by_key(const JobKey& key) const {
  stdfs::path index = index_path(key);
  io::fs::StdFileSystem files;
  auto text = files.read_to_string(index);
  if (!text) {
    if (io::fs::is_not_found(text.error())) return std::optional<JobRecord>();
    base::Error cause = text.error();
    if (auto* ec = cause.find<std::error_code>()) cause = io_error(*ec);
    return base::fail(std::move(cause).context(fmt::format("reading {}", index.string())));
  }
  auto id = JobId::parse(base::text::trim(*text));
  if (!id) return base::fail(msg::bench::to_error(id.error()).context("the key index names a malformed job id"));
  auto r = load(*id);
  if (!r) return base::fail(std::move(r).error());
  return std::optional<JobRecord>(std::move(*r));
}

base::Status JobStore::create(const JobRecord& r) const {
  // "." and ".." would make the index entry a directory, not a file.
  if (r.key.str() == "." || r.key.str() == "..")
    return base::fail(base::Error::format("the job key \"{}\" cannot name a key index file", r.key.str()));
  stdfs::path dir = job_dir(r.id);
  std::error_code ec;
  // The link itself is examined, so even a dangling one counts as taken. A missing path is
  // accepted whether it is reported as an error code or as the not_found type.
  auto st = stdfs::symlink_status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::fail(io_error(ec).context(fmt::format("creating {}", dir.string())));
  if (!ec && st.type() != stdfs::file_type::not_found)
    return base::fail(base::Error::format("job directory {} already exists", dir.string()));
  ec.clear();
  stdfs::create_directories(artifacts_dir(r.id), ec);
  if (ec) return base::fail(io_error(ec).context(fmt::format("creating {}", dir.string())));
  if (auto s = save(r); !s) return s;
  stdfs::create_directories(root / "by-key", ec);
  if (ec) return base::fail(io_error(ec));
  // Written last: stopping before this leaves a queued record without an entry, which
  // sweep_unindexed can remove. The reverse order could leave a key naming a job that by_key
  // cannot load.
  return write_atomic(index_path(r.key), r.id.str());
}

base::Status JobStore::remove(const JobRecord& r) const {
  if (r.state != JobState::Done)
    return base::fail(base::Error::format("refusing to remove {} in state {}", r.id.str(),
                                          msg::bench::display_name(r.state)));
  std::error_code ec;
  // The key entry goes first, so an interrupted removal does not leave a key pointing at a missing
  // job. Its error is overwritten by the next call, and only the directory's failure is reported.
  stdfs::remove(index_path(r.key), ec);
  stdfs::remove_all(job_dir(r.id), ec);
  if (ec) return base::fail(io_error(ec).context(fmt::format("removing job {}", r.id.str())));
  drop(r.id);
  return {};
}

// The id is only looked up, not reserved, so the caller must keep other creations out until create
// has run; submit holds its creation lock across both.
JobId JobStore::mint_free_id(std::uint64_t now_s, const JobKey& key, const fleet::NodeId& sender) const {
  JobId id = mint_id(now_s, key, sender);
  // Bounded: after this many taken ids `create` reports the collision itself.
  for (std::uint32_t attempt = 1; attempt < 64; ++attempt) {
    std::error_code ec;
    auto st = stdfs::symlink_status(job_dir(id), ec);
    if (ec || st.type() == stdfs::file_type::not_found) break;
    id = mint_id(now_s, key, sender, attempt);
  }
  return id;
}

std::size_t JobStore::sweep_unindexed(std::uint64_t before_s) const {
  auto all = list();
  if (!all) return 0;
  std::size_t removed = 0;
  io::fs::StdFileSystem files;
  for (const auto& r : *all) {
    // The bound is exclusive: with before_s 1000, a job created at 999 is examined and one created
    // at 1000 is kept.
    if (r.state != JobState::Queued || r.created_at_s >= before_s) continue;
    // The host makes one job at a time, so an entry that is missing or names another job
    // (the sender's resubmission) marks a creation the crash cut short.
    auto text = files.read_to_string(index_path(r.key));
    if (text && base::text::trim(*text) == r.id.str()) continue;
    if (!text && !io::fs::is_not_found(text.error())) continue;  // unreadable: no proof
    std::error_code ec;
    // The key entry is left alone, since it may belong to the resubmitted job. A directory that
    // cannot be removed stays listed and uncounted.
    stdfs::remove_all(job_dir(r.id), ec);
    if (!ec) {
      drop(r.id);
      ++removed;
    }
  }
  return removed;
}

// The id is the time in clear plus the first four bytes of a SHA-256 over time, key and sender, so
// equal inputs give equal ids and only a different attempt changes the result.
JobId JobStore::mint_id(std::uint64_t now_s, const JobKey& key, const fleet::NodeId& sender, std::uint32_t attempt) {
  std::array<unsigned char, 8> le{};
  // Shifting fixes the byte order whatever the host's: 258 becomes 2, 1 and six zeros.
  for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<unsigned char>(now_s >> (8 * i));
  std::string node = sender.to_string();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, le.data(), le.size());
  EVP_DigestUpdate(ctx, key.str().data(), key.str().size());
  EVP_DigestUpdate(ctx, node.data(), node.size());
  // Attempt 0 adds nothing to the hash, so it yields the plain id.
  if (attempt != 0) {
    std::array<unsigned char, 4> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<unsigned char>(attempt >> (8 * i));
    EVP_DigestUpdate(ctx, a.data(), a.size());
  }
  EVP_DigestFinal_ex(ctx, digest.data(), &len);
  EVP_MD_CTX_free(ctx);
  // Time 1700000000 with a digest starting 0a ff 00 1b gives jb-1700000000-0aff001b; the padding
  // keeps leading zeros.
  auto id = JobId::parse(fmt::format("jb-{}-{:02x}{:02x}{:02x}{:02x}", now_s, digest[0], digest[1], digest[2], digest[3]));
  return std::move(*id);  // always within the id rules: at most 3 + 20 + 1 + 8 characters
}

}  // namespace bench::job
