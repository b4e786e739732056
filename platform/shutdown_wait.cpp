/*
 * Cuts a poll into slices of at most kSliceMs and looks at a process-wide flag and the calling
 * thread's own stop check before each slice, so neither has to wake the waiting thread.
 */
#include "platform/shutdown_wait.h"

#include <atomic>
#include <cerrno>
#include <chrono>

namespace mvplat {
namespace {
std::atomic<bool> g_shutdown{false};
thread_local std::function<bool()> t_waitStop;
constexpr int kSliceMs = 100;  // how late a wait notices the shut-down at most
}  // namespace

void SetShutdownInProgress(bool inProgress) { g_shutdown.store(inProgress); }
bool ShutdownInProgress() { return g_shutdown.load(); }

void SetThreadWaitStop(std::function<bool()> check) { t_waitStop = std::move(check); }
bool ThreadWaitStopRequested() { return t_waitStop && t_waitStop(); }

int WaitForSocket(pollfd* fds, nfds_t count, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so interrupted polls do not extend the wait. With 250 ms the slices are 100, 100
  // and the rest; a negative timeout never reads it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (g_shutdown.load() || ThreadWaitStopRequested()) return 0;
    int slice = kSliceMs;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return 0;
      if (left < slice) slice = static_cast<int>(left);
    }
    const int ready = poll(fds, count, slice);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) return ready;
  }
}

}  // namespace mvplat
