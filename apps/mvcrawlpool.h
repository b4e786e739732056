#pragma once
// A fixed number of crawl threads for the index service: a job is handed to a free thread, and the
// hand-over waits while every thread is busy. Each thread runs one job at a time at the lowest
// normal priority, so a crawl's library context, sockets and queue stay on its thread.
//
// Thread contract: Run and WaitIdle are called by the one owning thread (the service's worker).
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class MvCrawlPool {
 public:
  explicit MvCrawlPool(size_t threads);
  ~MvCrawlPool();
  MvCrawlPool(const MvCrawlPool&) = delete;
  MvCrawlPool& operator=(const MvCrawlPool&) = delete;

  // Hands job to a free thread. Waits for one while all are busy, looking at giveUp every 20 ms;
  // false (job not run) when giveUp said so first.
  bool Run(std::function<void()> job, const std::function<bool()>& giveUp);
  // Waits until every job handed over has ended.
  void WaitIdle();

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> next_;
  bool hasNext_ = false;
  size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
