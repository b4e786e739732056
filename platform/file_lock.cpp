#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace mvplat {
namespace {

long ReadHolderPid(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return std::strtol(text, nullptr, 10);
}

}  // namespace

ExclusiveFileLock::Result ExclusiveFileLock::Acquire(const char* path, long* holderPid) {
  Release();
  UniqueFd fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.IsOpen()) return Result::kUnavailable;
  if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    long pid = 0;
    // The holder writes its pid right after it took the lock; give it a moment.
    for (int attempt = 0; held && attempt < 50 && (pid = ReadHolderPid(fd.Get())) <= 0; ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fd.Reset();
    if (holderPid != nullptr) *holderPid = pid > 0 ? pid : 0;
    return held ? Result::kHeldByAnother : Result::kUnavailable;
  }
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  // The lock holds even when the pid cannot be written; a refused process then reads pid 0.
  const bool written = ftruncate(fd.Get(), 0) == 0 && pwrite(fd.Get(), text, static_cast<size_t>(length), 0) == length;
  (void)written;
  fd_ = std::move(fd);
  return Result::kAcquired;
}

void ExclusiveFileLock::Release() { fd_.Reset(); }

}  // namespace mvplat
