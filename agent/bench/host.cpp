#include "agent/bench/host.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "agent/runtime/log.hpp"
#include "base/text.hpp"
#include "core/io/fs.hpp"

namespace bench::host {

namespace stdfs = std::filesystem;
using msg::bench::BenchRefusal;
using msg::bench::JobState;
using msg::bench_event::EventKind;
using msg::bench_event::Outcome;

namespace {

bool control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string clean_note(std::string_view note) {
  std::string out;
  std::size_t kept = 0;
  base::text::for_each_char(note, [&](char32_t c) {
    if (kept >= kMaxNoteChars || control_char(c)) return;
    base::text::append_utf8(out, c);
    ++kept;
  });
  return out;
}

bool is_checkpoint_name(std::string_view name) {
  // A leading '-' would make the engine read the value after `--checkpoint` as an option.
  if (name.empty() || name.size() > kMaxCheckpointLen || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '/' || c == '-';
  });
}

BenchHost::BenchHost(config::BenchConfig config, fleet::NodeId node, runtime::Executor ex, HostDeps deps)
    : config_(std::move(config)),
      store_(config_.cache_dir / "jobs"),
      node_(std::move(node)),
      deps_(std::move(deps)),
      wake_(std::make_unique<runtime::Signal>(std::move(ex))) {}

base::Result<std::shared_ptr<BenchHost>> BenchHost::create(config::BenchConfig config, fleet::NodeId node,
                                                           runtime::Executor ex, HostDeps deps) {
  stdfs::path jobs = config.cache_dir / "jobs";
  std::error_code ec;
  stdfs::create_directories(jobs, ec);
  if (ec) return base::fail(io::fs::os_error(ec).context(fmt::format("creating {}", jobs.string())));
  if (!deps.clock) deps.clock = runtime::std_clock();
  if (!deps.wall) deps.wall = [] { return std::chrono::system_clock::now(); };
  if (!deps.disk_free) deps.disk_free = [] { return std::optional<std::uint64_t>(); };
  return std::shared_ptr<BenchHost>(new BenchHost(std::move(config), std::move(node), std::move(ex), std::move(deps)));
}

BenchRep BenchHost::refuse(BenchRefusal::Variant why) const {
  return BenchRep{BenchRep::Refused{node_, BenchRefusal{std::move(why)}}};
}

bool BenchHost::rate_limited(const fleet::NodeId& sender) {
  std::lock_guard lock(submissions_mu_);
  auto& times = submissions_[sender];
  auto now = deps_.clock->now();
  while (!times.empty()) {
    auto age = now - times.front();
    if (age < runtime::Clock::duration::zero()) age = runtime::Clock::duration::zero();
    if (age <= kRateWindow) break;
    times.pop_front();
  }
  if (times.size() >= kRateLimit) return true;
  times.push_back(now);
  return false;
}

BenchRep BenchHost::submit(const fleet::NodeId& sender, Submission s) {
  if (rate_limited(sender)) return refuse(BenchRefusal::RateLimited{kRateRetryS});
  if (auto problem = msg::bench::check_params(s.params)) return refuse(BenchRefusal::BadParams{{*problem}});
  if (s.checkpoint && !is_checkpoint_name(*s.checkpoint))
    return refuse(BenchRefusal::BadParams{{fmt::format("checkpoint {} is not a checkpoint name", *s.checkpoint)}});
  if (s.hardware && *s.hardware != config_.hardware)
    return refuse(BenchRefusal::NotConfigured{
        fmt::format("this node's box class is {}, not {}", config_.hardware, *s.hardware),
        "submit for the class the node is, or pick another node"});
  std::optional<std::string> note;
  if (s.note) note = clean_note(*s.note);
  std::uint32_t max_run = s.max_run_s && *s.max_run_s <= config_.max_run_s ? *s.max_run_s : config_.max_run_s;
  job::JobSpec spec{s.sha, s.gate, std::move(s.params), std::move(s.checkpoint), max_run};

  std::unique_lock creating(creating_mu_);
  auto earlier = store_.by_key(s.job_key);
  if (!earlier)
    return refuse(BenchRefusal::NotConfigured{fmt::format("the job store is unreadable: {}", earlier.error().alternate()),
                                              "check the cache directory's permissions"});
  if (*earlier) {
    const JobRecord& r = **earlier;
    if (r.spec != spec) return refuse(BenchRefusal::KeyConflict{r.id});
    return BenchRep{BenchRep::Accepted{r.id, true, r.state, queue_position(r.id)}};
  }

  std::uint32_t count = UINT32_MAX;
  if (auto q = queued()) count = static_cast<std::uint32_t>(std::min<std::size_t>(q->size(), UINT32_MAX));
  if (count >= config_.queue_depth) return refuse(BenchRefusal::QueueFull{count, kQueueFullRetryS});

  if (auto free = deps_.disk_free(); free && *free < config_.min_free_disk_bytes)
    return refuse(BenchRefusal::DiskLow{*free, config_.min_free_disk_bytes});

  std::uint64_t now = now_s();
  JobRecord r{store_.mint_free_id(now, s.job_key, sender),
              s.job_key,
              sender,
              std::move(spec),
              std::move(note),
              JobState::Queued,
              now,
              now,
              std::nullopt,
              std::nullopt,
              std::nullopt,
              {},
              0,
              std::nullopt};
  if (auto made = store_.create(r); !made)
    return refuse(BenchRefusal::NotConfigured{fmt::format("cannot create the job: {}", made.error().alternate()),
                                              "check the cache directory"});
  creating.unlock();
  std::uint32_t position = count == UINT32_MAX ? count : count + 1;
  // The job is queued whether or not its first event can be written.
  if (auto j = journal(r.id)) (void)j->append(EventKind{EventKind::Queued{position}}, now * 1000);
  wake_->notify();
  return BenchRep{BenchRep::Accepted{r.id, false, JobState::Queued, position}};
}

base::Result<std::vector<JobRecord>> BenchHost::queued() const {
  auto out = BASE_TRY(store_.list(JobState::Queued));
  std::stable_sort(out.begin(), out.end(), [](const JobRecord& a, const JobRecord& b) {
    if (a.created_at_s != b.created_at_s) return a.created_at_s < b.created_at_s;
    return a.id.str() < b.id.str();
  });
  return out;
}

std::uint32_t BenchHost::queue_position(const JobId& job) const {
  auto q = queued();
  if (!q) return 0;
  for (std::size_t i = 0; i < q->size(); ++i)
    if ((*q)[i].id == job) return static_cast<std::uint32_t>(i + 1);
  return 0;
}

BenchRep BenchHost::status(const std::optional<JobId>& job) const {
  BenchRep::Status out;
  if (!job) {
    auto all = store_.list();
    if (all)
      for (std::size_t i = 0; i < all->size() && i < kMaxListed; ++i) out.jobs.push_back((*all)[i].summary());
    return BenchRep{std::move(out)};
  }
  auto r = store_.load(*job);
  if (!r) return refuse(BenchRefusal::UnknownJob{*job});
  out.jobs.push_back(r->summary());
  return BenchRep{std::move(out)};
}

BenchRep BenchHost::cancel(const JobId& job) {
  std::unique_lock claims(claims_mu_);
  auto loaded = store_.load(job);
  if (!loaded) return refuse(BenchRefusal::UnknownJob{job});
  JobRecord r = std::move(*loaded);
  if (r.state == JobState::Done) return BenchRep{BenchRep::Cancelled{job, JobState::Done}};
  // A queued job the runner has already claimed belongs to the job machine: it sees the
  // flag before its first step, and only it writes the record from here on.
  if (r.state != JobState::Queued || running() == job) {
    claims.unlock();
    {
      std::lock_guard lock(cancels_mu_);
      if (auto it = cancels_.find(job); it != cancels_.end()) it->second->store(true);
    }
    return BenchRep{BenchRep::Cancelled{job, r.state}};
  }
  // The runner is kept from claiming the job until the done record is written. The record
  // goes first: it is what the runner and a restart trust, so a cancel that cannot write it
  // changes nothing and says so. A follower that sees the record done before the journal's
  // done line reads the outcome from the record.
  auto refuse_unrecorded = [&](const base::Error& e, std::string_view what) {
    runtime::sayf("bench: {}: {}: {}", job.str(), what, e.alternate());
    return refuse(BenchRefusal::NotConfigured{fmt::format("{}: {}", what, e.alternate()), "check the cache directory"});
  };
  auto j = journal(job);
  if (!j) return refuse_unrecorded(j.error(), "cannot record the cancel");
  Outcome outcome{Outcome::Cancelled{node_}};
  r.outcome = outcome;
  r.state = JobState::Done;
  r.updated_at_s = now_s();
  r.seq_high = j->seq_high() + 1;  // the done line's number
  if (auto saved = store_.save(r); !saved) return refuse_unrecorded(saved.error(), "cannot record the cancel");
  auto appended = j->append(EventKind{EventKind::Done{std::move(outcome)}}, now_s() * 1000);
  if (!appended || j->seq_high() != r.seq_high) {
    r.seq_high = j->seq_high();
    (void)store_.save(r);  // a better mark if it can be had; the record says done either way
  }
  // Done for good: its journal need not stay open (a follower opens it afresh).
  forget_cancel(job);
  if (!appended) return refuse_unrecorded(appended.error(), "the job is cancelled but its done event is not journaled");
  return BenchRep{BenchRep::Cancelled{job, JobState::Done}};
}

std::optional<BenchHost::Claim> BenchHost::claim(const JobId& job) {
  std::lock_guard claims(claims_mu_);
  CancelFlag flag = register_cancel(job);
  set_running(job);
  auto r = store_.load(job);
  if (!r || r->state != JobState::Queued) {
    set_running(std::nullopt);
    forget_cancel(job);
    return std::nullopt;
  }
  return Claim{std::move(*r), std::move(flag)};
}

base::Result<Journal> BenchHost::journal(const JobId& job) {
  std::lock_guard lock(journals_mu_);
  if (auto it = journals_.find(job); it != journals_.end()) return it->second;
  auto j = BASE_TRY(Journal::open(store_.journal_path(job), job));
  // A finished job's journal gets no more lines: each reader opens it afresh (which also
  // cuts a torn last line) rather than the agent holding it for the rest of its life. A job
  // that finishes after this is dropped by `forget_cancel`, which waits for this lock.
  if (auto r = store_.load(job); r && r->state != JobState::Done) journals_.emplace(job, j);
  return j;
}

std::optional<JobId> BenchHost::running() const {
  std::lock_guard lock(current_mu_);
  return current_;
}

void BenchHost::set_running(std::optional<JobId> job) {
  std::lock_guard lock(current_mu_);
  current_ = std::move(job);
}

CancelFlag BenchHost::register_cancel(const JobId& job) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(cancels_mu_);
  cancels_[job] = flag;
  return flag;
}

void BenchHost::forget_cancel(const JobId& job) {
  {
    std::lock_guard lock(cancels_mu_);
    cancels_.erase(job);
  }
  forget_journal(job);
}

void BenchHost::forget_journal(const JobId& job) {
  std::lock_guard lock(journals_mu_);
  journals_.erase(job);
}

std::size_t BenchHost::cached_journals() const {
  std::lock_guard lock(journals_mu_);
  return journals_.size();
}

}  // namespace bench::host
