#pragma once
// An output file written from start to end through a large buffer, whose bytes already written
// can still be changed one at a time (the end marks of the category files).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

class MvAppendFile {
 public:
  MvAppendFile() = default;
  ~MvAppendFile() { Close(); }
  MvAppendFile(const MvAppendFile&) = delete;
  MvAppendFile& operator=(const MvAppendFile&) = delete;

  // Creates (or truncates) the file. False when it cannot be created; then nothing is held.
  bool Create(const char* path);
  bool IsOpen() const { return fd_ >= 0; }
  void Append(const void* data, size_t size) {
    if (size == 0) return;
    if (used_ + size <= capacity_) {  // the common case: room in the buffer
      std::memcpy(buffer_.get() + used_, data, size);
      used_ += size;
      return;
    }
    AppendSlow(data, size);
  }
  // Overwrites the byte at position (below Length()).
  void PatchByte(uint64_t position, uint8_t value);
  uint64_t Length() const { return flushed_ + used_; }
  // Writes what is buffered and closes. False when any write failed.
  bool Close();

 private:
  void AppendSlow(const void* data, size_t size);
  void Flush();

  int fd_ = -1;
  bool failed_ = false;
  uint64_t flushed_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;  // kept from one file to the next
  size_t capacity_ = 0;                 // 0 while no file is open
  size_t used_ = 0;
};
