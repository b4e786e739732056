#pragma once
// An output file written from start to end through a large buffer, whose bytes already written
// can still be changed one at a time (the end marks of the category files).
#include <cstddef>
#include <cstdint>
#include <vector>

class MvAppendFile {
 public:
  MvAppendFile() = default;
  ~MvAppendFile() { Close(); }
  MvAppendFile(const MvAppendFile&) = delete;
  MvAppendFile& operator=(const MvAppendFile&) = delete;

  // Creates (or truncates) the file. False when it cannot be created; then nothing is held.
  bool Create(const char* path);
  bool IsOpen() const { return fd_ >= 0; }
  void Append(const void* data, size_t size);
  void AppendByte(uint8_t value) { Append(&value, 1); }
  // Overwrites the byte at position (below Length()).
  void PatchByte(uint64_t position, uint8_t value);
  uint64_t Length() const { return flushed_ + buffer_.size(); }
  // Writes what is buffered and closes. False when any write failed.
  bool Close();

 private:
  void Flush();

  int fd_ = -1;
  bool failed_ = false;
  uint64_t flushed_ = 0;
  std::vector<uint8_t> buffer_;
};
