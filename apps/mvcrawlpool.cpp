/*
 * Passes jobs from the owner to worker threads through a single slot, next_, guarded by mutex_.
 * Run fills the slot and raises busy_; Work empties it, runs the job unlocked and lowers busy_,
 * which WaitIdle watches for zero. All waits share changed_, so each rechecks its own condition.
 */
#include "apps/mvcrawlpool.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "platform/threads.h"

MvCrawlPool::MvCrawlPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back(&MvCrawlPool::Work, this);
    } catch (const std::system_error&) {
      break;  // fewer threads: the crawls wait longer for one
    }
  }
}

MvCrawlPool::~MvCrawlPool() {
  WaitIdle();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool MvCrawlPool::Run(std::function<void()> job, const std::function<bool()>& giveUp) {
  if (threads_.empty()) {
    if (giveUp && giveUp()) return false;
    job();  // no thread of its own: the owner runs it
    return true;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  while (hasNext_ || busy_ == threads_.size()) {
    if (giveUp && giveUp()) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  next_ = std::move(job);
  hasNext_ = true;
  // Counted at the hand-over, not at the pick-up, so WaitIdle cannot see zero while a job still
  // sits in the slot.
  ++busy_;
  changed_.notify_all();
  return true;
}

void MvCrawlPool::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return busy_ == 0; });
}

void MvCrawlPool::Work() {
  mvplat::LowerCurrentThreadPriority();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return hasNext_ || stopping_; });
    if (!hasNext_) return;
    std::function<void()> job = std::move(next_);
    next_ = nullptr;
    hasNext_ = false;
    changed_.notify_all();
    lock.unlock();
    job();
    // Destroys what the job captured before busy_ drops, so it is gone when WaitIdle returns.
    job = nullptr;
    lock.lock();
    --busy_;
    changed_.notify_all();
  }
}
