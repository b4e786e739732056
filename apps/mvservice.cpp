/*
 * Runs a service's body on a worker thread and steers it through atomic flags. LaunchWorker raises
 * running and starts the thread, RequestStop only raises a flag that the body must poll, and
 * FinishWorker lowers both. RunCycleLoop is the main loop for such a body: walk the records,
 * pause, begin the next cycle.
 */
#include "apps/mvservice.h"

#include <cstdio>
#include <system_error>

#include "platform/debug_output.h"
#include "platform/threads.h"

MvService::~MvService() {
  // A worker still running here would outlive its object; the host stops and joins the workers
  // before it destroys them, so this only catches misuse.
  RequestStop();
  Join();
  Reset();
}

void MvService::Enable() { enabled_.store(true); }

void MvService::Reset() {
  enabled_.store(false);
  running_.store(false);
  stop_.store(false);
  SetConsoleWindow(nullptr);
}

void MvService::RequestStop() {
  if (running_.load() && !stop_.load()) stop_.store(true);
}

void MvService::Print(const char* text) { (void)PrintQueued(text); }

bool MvService::PrintQueued(const char* text) {
  ConsoleWindowHandle window;
  {
    // The lock covers only the copy of the handle. Print may wait on the window, and
    // ReleaseConsoleWaiters needs this same mutex to end that wait.
    std::lock_guard<std::mutex> lock(windowMutex_);
    window = window_;
  }
  return window ? window->Print(text) : true;
}

void MvService::Clear() {
  ConsoleWindowHandle window;
  {
    std::lock_guard<std::mutex> lock(windowMutex_);
    window = window_;
  }
  if (window) (void)window->Clear();
}

void MvService::SetRecordHook(std::function<void(MvService&)> hook) { recordHook_ = std::move(hook); }

void MvService::BeforeRecord() {
  if (recordHook_) recordHook_(*this);
}

void MvService::SetConsoleWindow(ConsoleWindowHandle window) {
  std::lock_guard<std::mutex> lock(windowMutex_);
  window_ = std::move(window);
}

void MvService::ReleaseConsoleWaiters() {
  ConsoleWindowHandle window;
  {
    std::lock_guard<std::mutex> lock(windowMutex_);
    window = window_;
  }
  if (window) window->ReleaseWaiters();
}

void MvService::Join() {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    finished = std::move(worker_);
  }
  // A worker that calls Join on itself cannot wait for its own end, so its thread is detached.
  if (finished.joinable() && finished.get_id() != std::this_thread::get_id()) finished.join();
  else if (finished.joinable()) finished.detach();
}

void MvService::FinishWorker() {
  // Running falls first: otherwise a RequestStop between the two stores would still see it raised
  // and set stop again.
  running_.store(false);
  stop_.store(false);
}

void MvService::LaunchWorker(void (*body)(MvService* service)) {
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (running_.load()) return;
  // The previous worker has cleared its flags and is returning; collect it first.
  if (worker_.joinable()) worker_.join();
  // A stop request that raced with the old worker's end must not stop the new one.
  stop_.store(false);
  reportedFiles_ = 0;
  // Raised before the thread exists, because a short body could finish first and its cleared flag
  // would then be overwritten.
  running_.store(true);
  try {
    worker_ = std::thread(body, this);
  } catch (const std::system_error&) {
    running_.store(false);
  }
}

void RunCycleLoop(MvService& service, const MvCycleLoop& loop, int pauseStepMs) {
  mvplat::DebugOutput(loop.debugStartLine);
  if (loop.lowestPriority) mvplat::LowerCurrentThreadPriority();
  uint32_t i = 0;
  int cycle = 1;
  for (;;) {
    if (loop.walkCycle) {
      if (!loop.walkCycle()) {
        service.Print(loop.firstStopLine);
        break;
      }
    } else {
      if (service.IsStopRequested()) {
        service.Print(loop.firstStopLine);
        break;
      }
      service.BeforeRecord();
      loop.workOn(i);
      ++i;
      const uint32_t count = loop.recordCount();
      // With 3 records, i is 3 after the last one: the cycle ends, or with onePastCount workOn(3)
      // runs too. An empty table still gets workOn(0), so workOn must cope with a missing record.
      if (loop.onePastCount ? i <= count : i < count) continue;
    }

    i = 0;
    service.Print("&R&-----&0& Completed Cycle &R&-----\n\n");
    // Sleeping in steps lets a stop cut the pause short: 120 steps of 500 ms make a minute, but a
    // stop is seen after one step.
    for (int step = 0; step < loop.pauseSteps && !service.IsStopRequested(); ++step) mvplat::SleepMs(pauseStepMs);
    if (service.IsStopRequested()) {
      service.Print(loop.secondStopLine);
      break;
    }
    service.Clear();
    ++cycle;
    char line[64];
    std::snprintf(line, sizeof line, "&R&-----&0& Beginning Cycle %d &R&-----\n", cycle);
    service.Print(line);
  }
  mvplat::DebugOutput(loop.debugHaltLine);
  service.FinishWorker();
}
