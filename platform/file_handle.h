#pragma once
// Owners of open files and descriptors: each closes what it holds when it goes, on every path.
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <utility>

namespace mvplat {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
// An open stdio stream, closed when the owner goes (the result of that close is lost: a writer
// that must know whether its data reached the file calls Close()).
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

inline UniqueFile OpenFile(const char* path, const char* mode) { return UniqueFile(std::fopen(path, mode)); }
// Closes the stream now. False when the close (the last write) failed, or when there was none.
bool CloseFile(UniqueFile& file);

// An open descriptor (file or socket), closed when the owner goes; -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and holds fd instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all size bytes to fd (retrying short and interrupted writes). False, with errno, on the
// first failed write.
bool WriteAll(int fd, const void* data, size_t size);

// The size of an open stream in bytes, its position back at the start; 0 when it cannot be told.
off_t FileSize(FILE* file);

}  // namespace mvplat
