#include "netutils/mvdirqueue.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

namespace {
constexpr size_t kSpillWriteBuffer = 64 * 1024;
constexpr size_t kSpillReadChunk = 64 * 1024;
}  // namespace

MvDirQueue::MvDirQueue(size_t inMemoryLimit) : limit_(inMemoryLimit == 0 ? 1 : inMemoryLimit) {}

MvDirQueue::~MvDirQueue() { RemoveAll(); }

bool MvDirQueue::Fits(const char* path) { return strnlen(path, kDirQueueEntrySize) < kDirQueueEntrySize; }

bool MvDirQueue::Push(const char* path) {
  const size_t len = strnlen(path, kDirQueueEntrySize);
  if (len == kDirQueueEntrySize) return false;
  // Once entries wait in the spill file, newer ones queue behind them there.
  if (spilled_ > 0 || count_ == limit_) return Spill(path, len);
  if (count_ == capacity_) {
    const size_t grown = capacity_ == 0 ? 64 : (capacity_ * 2 < limit_ ? capacity_ * 2 : limit_);
    std::vector<char> ring(grown * kDirQueueEntrySize);
    for (size_t i = 0; i < count_; ++i)
      std::memcpy(&ring[i * kDirQueueEntrySize], &ring_[((head_ + i) % capacity_) * kDirQueueEntrySize],
                  kDirQueueEntrySize);
    ring_.swap(ring);
    capacity_ = grown;
    head_ = 0;
  }
  char* slot = &ring_[((head_ + count_) % capacity_) * kDirQueueEntrySize];
  std::memcpy(slot, path, len);
  std::memset(slot + len, 0, kDirQueueEntrySize - len);
  ++count_;
  return true;
}

void MvDirQueue::Pop(char (&buffer)[kDirQueueEntrySize]) {
  if (count_ == 0 && spilled_ > 0) Refill();
  if (count_ == 0) {
    buffer[0] = '\0';
    return;
  }
  std::memcpy(buffer, &ring_[head_ * kDirQueueEntrySize], kDirQueueEntrySize);
  head_ = (head_ + 1) % capacity_;
  --count_;
}

void MvDirQueue::RemoveAll() {
  head_ = count_ = 0;
  ring_.clear();
  ring_.shrink_to_fit();
  capacity_ = 0;
  CloseSpill();
}

bool MvDirQueue::Spill(const char* path, size_t length) {
  if (!spillFd_.IsOpen()) {
    if (spillDirectory_.empty()) return false;
    std::string name = spillDirectory_ + "/QUEUEXXXXXX";
    spillFd_.Reset(mkostemp(name.data(), O_CLOEXEC));
    if (!spillFd_.IsOpen()) return false;
    unlink(name.c_str());  // nameless: gone once closed, however the process ends
    readOffset_ = writeOffset_ = 0;
  }
  writeBuffer_.append(path, length);
  writeBuffer_.push_back('\0');
  ++spilled_;
  return writeBuffer_.size() < kSpillWriteBuffer || FlushSpill();
}

bool MvDirQueue::FlushSpill() {
  size_t done = 0;
  while (done < writeBuffer_.size()) {
    const ssize_t w = pwrite(spillFd_.Get(), writeBuffer_.data() + done, writeBuffer_.size() - done,
                             static_cast<off_t>(writeOffset_ + done));
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  if (done < writeBuffer_.size()) {
    // The file cannot take them: the entries still in the buffer are lost, so none after them may
    // be queued either. Count them off so that the queue stays consistent.
    size_t lost = 0;
    for (size_t i = done; i < writeBuffer_.size(); ++i) lost += writeBuffer_[i] == '\0';
    spilled_ -= lost;
    writeOffset_ += done;
    writeBuffer_.clear();
    return false;
  }
  writeOffset_ += done;
  writeBuffer_.clear();
  return true;
}

// Reads spilled entries back into memory, as many as the in-memory limit holds.
void MvDirQueue::Refill() {
  if (!writeBuffer_.empty()) FlushSpill();
  std::vector<char> chunk(kSpillReadChunk);
  std::string partial;
  while (spilled_ > 0 && count_ < limit_ && readOffset_ < writeOffset_) {
    const ssize_t got = pread(spillFd_.Get(), chunk.data(), chunk.size(), static_cast<off_t>(readOffset_));
    if (got <= 0) break;
    size_t used = 0;
    for (size_t i = 0; i < static_cast<size_t>(got) && count_ < limit_; ++i) {
      if (chunk[i] != '\0') continue;
      partial.append(chunk.data() + used, i - used);
      used = i + 1;
      --spilled_;
      // Written by Push, so it fits; the in-memory part is empty or has room, spilled_ counts it off.
      const uint64_t keep = spilled_;
      spilled_ = 0;
      Push(partial.c_str());
      spilled_ = keep;
      partial.clear();
    }
    if (count_ == limit_) {
      readOffset_ += used;
      break;
    }
    partial.append(chunk.data() + used, static_cast<size_t>(got) - used);
    readOffset_ += static_cast<uint64_t>(got);
  }
  if (!partial.empty()) readOffset_ -= partial.size();  // an entry cut by the chunk is read again
  if (count_ == 0) {
    CloseSpill();  // nothing could be read back: give the spilled entries up rather than spin
    return;
  }
  if (spilled_ == 0 || readOffset_ >= writeOffset_) {
    // Everything read back (or the file is unreadable): start the file afresh.
    spilled_ = 0;
    readOffset_ = writeOffset_ = 0;
    if (ftruncate(spillFd_.Get(), 0) != 0) CloseSpill();
  }
}

void MvDirQueue::CloseSpill() {
  spillFd_.Reset();
  spilled_ = 0;
  readOffset_ = writeOffset_ = 0;
  writeBuffer_.clear();
  writeBuffer_.shrink_to_fit();
}
