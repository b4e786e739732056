#pragma once
// First-in first-out queue of directory paths still to visit in a breadth-first walk.
//
// Each entry is a path of fewer than kDirQueueEntrySize characters; a longer path is refused by Push
// and never cut into a different path, and Pop hands out the whole kDirQueueEntrySize-byte field,
// NUL-padded after the path.
//
// Memory stays bounded whatever a peer sends: at most inMemoryLimit entries are held in memory.
// Once that many are waiting, later entries go to a spill file (each path and a 0x00) in the spill
// directory, and come back into memory, oldest first, as the in-memory ones are popped. The spill
// file is created on first need with no name (unlinked at once), so it vanishes when it is closed:
// when the queue runs empty, by RemoveAll, or when the process ends, however it ends. Without a
// spill directory, or when the spill file cannot be written, Push refuses entries beyond the limit.
//
// Thread contract: one thread uses one queue.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_handle.h"

constexpr size_t kDirQueueEntrySize = 256;
constexpr size_t kDirQueueInMemoryEntries = 64 * 1024;

class MvDirQueue {
 public:
  explicit MvDirQueue(size_t inMemoryLimit = kDirQueueInMemoryEntries);
  ~MvDirQueue();
  MvDirQueue(const MvDirQueue&) = delete;
  MvDirQueue& operator=(const MvDirQueue&) = delete;

  // The directory that receives the spill file (temp/index of the data directory).
  void SetSpillDirectory(const std::string& directory) { spillDirectory_ = directory; }
  // True when path fits an entry with its terminator.
  static bool Fits(const char* path);
  // Appends path at the tail. False (nothing queued) when it does not fit an entry, or when it
  // would have to be spilled and cannot be.
  bool Push(const char* path);
  // Copies the head entry's whole field into buffer and drops it; an empty queue yields "".
  void Pop(char (&buffer)[kDirQueueEntrySize]);
  bool IsEmpty() const { return count_ == 0 && spilled_ == 0; }
  // Entries waiting, in memory and in the spill file.
  uint64_t Size() const { return count_ + spilled_; }
  // Entries held in memory now (at most the in-memory limit).
  size_t InMemory() const { return count_; }
  // Drops every entry and closes the spill file.
  void RemoveAll();

 private:
  using Entry = char[kDirQueueEntrySize];
  bool Spill(const char* path, size_t length);
  bool FlushSpill();
  void Refill();
  void CloseSpill();

  size_t limit_;
  std::vector<char> ring_;  // capacity_ entries of kDirQueueEntrySize bytes, grown up to limit_
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;

  std::string spillDirectory_;
  mvplat::UniqueFd spillFd_;
  uint64_t spilled_ = 0;    // entries in the spill file not yet read back
  uint64_t readOffset_ = 0;
  uint64_t writeOffset_ = 0;  // where the write buffer goes in the file
  std::string writeBuffer_;
};
