/*
 * Runs blocking address-to-name look-ups on worker threads and signals finished ones through an
 * eventfd. Jobs pass from Submit through a mutex-guarded queue to Work, which stores results for
 * TakeResults to collect. A generation number copied into each job lets Forget disown look-ups
 * already running.
 */
#include "platform/lookup_pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>

#include "platform/resolver.h"

namespace mvplat {

ReverseLookupPool::ReverseLookupPool(int threads) {
  eventFd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  for (int i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back(&ReverseLookupPool::Work, this);
    } catch (const std::system_error&) {
      break;  // fewer threads: the look-ups queue longer
    }
  }
}

ReverseLookupPool::~ReverseLookupPool() {
  {
    // Set under the mutex, so a worker between testing its condition and sleeping cannot miss the
    // wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void ReverseLookupPool::Submit(uint64_t ticket, uint32_t address) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back({ticket, address, generation_});
    if (threads_.empty()) {
      // No thread could be started: answer here, as a single probe would.
      ReverseLookupResult result;
      result.ticket = ticket;
      result.found = ResolveAddressToName(address, result.name, sizeof result.name);
      jobs_.pop_back();
      ready_.push_back(result);
      const uint64_t one = 1;
      (void)!write(eventFd_.Get(), &one, sizeof one);
      return;
    }
  }
  wake_.notify_one();
}

void ReverseLookupPool::TakeResults(std::vector<ReverseLookupResult>* out) {
  // The counter is reset before the results are taken: one added in between at worst causes an
  // empty wake-up, while the reverse order could erase the signal of a result still waiting.
  uint64_t count = 0;
  (void)!read(eventFd_.Get(), &count, sizeof count);
  std::lock_guard<std::mutex> lock(mutex_);
  out->insert(out->end(), ready_.begin(), ready_.end());
  ready_.clear();
}

void ReverseLookupPool::Forget() {
  uint64_t count = 0;
  (void)!read(eventFd_.Get(), &count, sizeof count);
  std::lock_guard<std::mutex> lock(mutex_);
  // A job queued at generation 4 no longer matches once this becomes 5.
  ++generation_;
  jobs_.clear();
  ready_.clear();
}

void ReverseLookupPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    const Job job = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    ReverseLookupResult result;
    result.ticket = job.ticket;
    result.found = ResolveAddressToName(job.address, result.name, sizeof result.name);
    lock.lock();
    // The lock stays held here, as the next wait requires.
    if (job.generation != generation_) continue;  // forgotten meanwhile
    ready_.push_back(result);
    const uint64_t one = 1;
    (void)!write(eventFd_.Get(), &one, sizeof one);
  }
}

}  // namespace mvplat
