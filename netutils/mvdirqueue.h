#pragma once
// First-in first-out queue of directory paths still to visit in a breadth-first walk.
//
// Each entry holds a fixed kDirQueueEntrySize-byte path field (NUL-padded) and the next pointer; the
// queue owns its entries and frees each one when it is popped. A path that does not fit a field with
// its terminator (kDirQueueEntrySize or more characters) is refused by Push and never cut into a
// different path.
//
// Thread contract: one thread uses one queue.
#include <cstddef>

constexpr size_t kDirQueueEntrySize = 256;

class MvDirQueue {
 public:
  MvDirQueue() = default;
  ~MvDirQueue() { RemoveAll(); }
  MvDirQueue(const MvDirQueue&) = delete;
  MvDirQueue& operator=(const MvDirQueue&) = delete;

  // Appends path at the tail. False (nothing queued) when path is too long for an entry.
  bool Push(const char* path);
  // Copies the head entry's whole field into buffer and frees the entry; an empty queue yields "".
  void Pop(char (&buffer)[kDirQueueEntrySize]);
  bool IsEmpty() const { return head_ == nullptr; }
  // Frees every entry without copying it out.
  void RemoveAll();

 private:
  struct Entry {
    char path[kDirQueueEntrySize];
    Entry* next;
  };
  void DropHead();

  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
};
