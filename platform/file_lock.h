#pragma once
// An exclusive lock on a lock file (flock), held while the object holds it, with the holder's pid
// written into the file so that a refused process can name it.
//
// Thread contract: one object is used by one thread at a time.
#include "platform/file_handle.h"

namespace mvplat {

class ExclusiveFileLock {
 public:
  enum class Result { kAcquired, kHeldByAnother, kUnavailable };

  ExclusiveFileLock() = default;
  ~ExclusiveFileLock() { Release(); }
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  // Opens (creating if missing) and locks path without waiting. kHeldByAnother: another open of
  // the file holds the lock; *holderPid is the pid written by the holder (0 when none could be
  // read), and neither the file nor the lock is changed. kUnavailable: the file cannot be opened
  // or locked at all.
  Result Acquire(const char* path, long* holderPid);
  void Release();
  bool IsHeld() const { return fd_.IsOpen(); }

 private:
  UniqueFd fd_;  // closing the last descriptor of the open file releases the flock
};

}  // namespace mvplat
