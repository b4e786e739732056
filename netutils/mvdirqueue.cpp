#include "netutils/mvdirqueue.h"

#include <cstring>

bool MvDirQueue::Push(const char* path) {
  const size_t len = strnlen(path, kDirQueueEntrySize);
  if (len == kDirQueueEntrySize) return false;
  Entry* entry = new Entry;
  std::memcpy(entry->path, path, len);
  std::memset(entry->path + len, 0, kDirQueueEntrySize - len);
  entry->next = nullptr;
  if (tail_ != nullptr) tail_->next = entry;
  else head_ = entry;
  tail_ = entry;
  return true;
}

void MvDirQueue::Pop(char (&buffer)[kDirQueueEntrySize]) {
  if (head_ == nullptr) {
    buffer[0] = '\0';
    return;
  }
  std::memcpy(buffer, head_->path, kDirQueueEntrySize);
  DropHead();
}

void MvDirQueue::RemoveAll() {
  while (head_ != nullptr) DropHead();
}

void MvDirQueue::DropHead() {
  Entry* old = head_;
  head_ = old->next;
  if (head_ == nullptr) tail_ = nullptr;
  delete old;
}
