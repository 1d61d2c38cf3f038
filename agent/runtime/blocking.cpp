#include "agent/runtime/blocking.hpp"

#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace runtime {

namespace {

// Set on the pool's own threads: a job they queue may be waited for by the job queueing it.
thread_local bool on_pool_thread = false;

}  // namespace

struct BlockingPool::State {
  explicit State(PoolOptions o) : options(o) {}
  const PoolOptions options;
  mutable std::mutex mu;
  // An idle thread waiting for a job. The next job goes to the thread idle the shortest
  // while, whose caches are still warm; the others sleep on and leave once idle long enough.
  // Woken in turn instead, every idle thread would take a periodic job now and then, each
  // cold, and none would ever leave.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;
  };
  std::vector<Sleeper*> sleepers;  // the most recently idle last
  struct Entry {
    std::function<void()> job;
    bool untied = false;
  };
  std::deque<Entry> queue;
  std::unordered_set<reply::Tie*> ties;
  std::size_t untied = 0;
  std::size_t threads = 0;
  std::size_t running = 0;
  bool closing = false;
};

BlockingPool::BlockingPool(PoolOptions options) : s_(std::make_shared<State>(options)) {}

BlockingPool::~BlockingPool() {
  // Idle threads leave now; busy ones after their job. None is joined: a job wedged on a
  // child process must not hold up the exit.
  std::lock_guard lock(s_->mu);
  s_->closing = true;
  for (auto* sleeper : s_->sleepers) {
    sleeper->woken = true;
    sleeper->cv.notify_one();
  }
  s_->sleepers.clear();
}

Task<> BlockingPool::run_job(std::function<void()> job) {
  auto answer = std::make_shared<reply::Reply<std::exception_ptr>>();
  auto guarded = [job = std::move(job), tx = std::make_shared<reply::Sender<std::exception_ptr>>(answer)] {
    if (!tx->wanted()) return;
    try {
      job();
      tx->send(nullptr);
    } catch (...) {
      tx->send(std::current_exception());
    }
  };
  Tied tied(s_, answer);
  enqueue(std::move(guarded), false);
  auto got = co_await answer->take();
  if (!got) throw std::runtime_error("the blocking pool dropped a job");
  if (*got) std::rethrow_exception(*got);
}

Task<base::Status> BlockingPool::run_job_for(Clock& clock, std::string what, Clock::duration limit,
                                             std::function<void()> job) {
  // The job's exception is caught on its own thread and comes out as a value: thrown through
  // the deadline's race it would lose to the sleep and surface only as a timeout at the limit.
  auto guarded = [job = std::move(job)]() -> std::optional<std::string> {
    try {
      job();
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    } catch (...) {
      return std::string("an unknown exception");
    }
  };
  std::optional<std::optional<std::string>> caught;
  std::optional<std::string> failure;
  try {
    caught = co_await with_deadline(clock, run(std::move(guarded)), limit);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an unknown exception";
  }
  if (failure) co_return base::fail(failed(what, *failure));
  if (!caught) co_return base::fail(timed_out(what, limit));
  if (*caught) co_return base::fail(failed(what, **caught));
  co_return base::Status{};
}

void BlockingPool::submit(std::function<void()> job) { enqueue(std::move(job), true); }

void BlockingPool::enqueue(std::function<void()> job, bool untied) {
  bool grow = false;
  {
    std::lock_guard lock(s_->mu);
    if (on_pool_thread)
      s_->queue.push_front({std::move(job), untied});
    else
      s_->queue.push_back({std::move(job), untied});
    if (untied) ++s_->untied;
    if (!s_->sleepers.empty()) {
      // Notified under the lock: a sleeper lives on its thread's stack until it takes it.
      State::Sleeper* next = s_->sleepers.back();
      s_->sleepers.pop_back();
      next->woken = true;
      next->cv.notify_one();
    } else if (s_->threads < s_->options.max_threads || on_pool_thread) {
      ++s_->threads;
      grow = true;
    }
  }
  if (grow) std::thread(work, s_).detach();
}

void BlockingPool::work(std::shared_ptr<State> s) {
  on_pool_thread = true;
  std::unique_lock lock(s->mu);
  State::Sleeper me;
  for (;;) {
    if (s->queue.empty()) {
      if (s->closing) break;
      me.woken = false;
      s->sleepers.push_back(&me);
      if (!me.cv.wait_for(lock, s->options.keep_alive, [&] { return me.woken; })) {
        std::erase(s->sleepers, &me);
        break;
      }
      // The job may have gone to a thread that finished its own meanwhile: look again.
      continue;
    }
    auto entry = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->running;
    lock.unlock();
    entry.job();
    entry.job = nullptr;
    lock.lock();
    --s->running;
    if (entry.untied) --s->untied;
  }
  --s->threads;
}

std::size_t BlockingPool::busy() const {
  std::lock_guard lock(s_->mu);
  return s_->queue.size() + s_->running;
}

std::size_t BlockingPool::untied() const {
  std::lock_guard lock(s_->mu);
  return s_->untied;
}

void BlockingPool::cut_ties() {
  std::lock_guard lock(s_->mu);
  for (auto* t : s_->ties) reply::cut(*t);
}

BlockingPool::Tied::Tied(std::shared_ptr<State> s, std::shared_ptr<reply::Tie> t) : s_(std::move(s)), t_(std::move(t)) {
  std::lock_guard lock(s_->mu);
  s_->ties.insert(t_.get());
}

BlockingPool::Tied::~Tied() {
  {
    std::lock_guard lock(s_->mu);
    s_->ties.erase(t_.get());
  }
  // Nobody awaits the answer any more (a deadline passed, the task was dropped): a job that
  // ends later must not reach into a context that may be gone by then.
  reply::cut(*t_);
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(s_->mu);
  return s_->threads;
}

std::string show_duration(Clock::duration d) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

BlockingPool& given(BlockingPool* pool, std::string_view who) {
  if (!pool) throw std::logic_error(fmt::format("{} needs the blocking pool", who));
  return *pool;
}

base::Error BlockingPool::failed(std::string_view what, std::string_view reason) {
  return base::Error::format("{} failed: {}", what, reason);
}

base::Error BlockingPool::timed_out(std::string_view what, Clock::duration limit) {
  return base::Error::format("{} did not finish within {}", what, show_duration(limit));
}

}  // namespace runtime
