#pragma once
// Owners of open files and descriptors: each closes what it holds when it goes, on every path.
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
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

// Files the console and the tools read (settings, operator lists, journals) are opened without
// blocking, so a named pipe under the name does not hold the open, and are read only when the
// descriptor itself is a regular file (a pipe or a device such as /dev/zero would never end).
// The error of an open refused because the name is no regular file:
inline constexpr int kNotRegularFile = -1;
// "not a regular file" for kNotRegularFile, else the system's text of the error.
std::string OpenProblem(int error);
// A descriptor for reading path (blocking reads, which a regular file never holds up); -1 with
// *error (when given) the system's error or kNotRegularFile.
int OpenRegularFd(const char* path, int* error = nullptr);
// The same as a stream (mode "r" or "rb").
UniqueFile OpenRegularFile(const char* path, const char* mode, int* error = nullptr);
// A descriptor for writing path: flags is O_WRONLY or O_RDWR with any of O_CREAT (made with mode
// when it does not exist), O_TRUNC, O_APPEND and O_NOFOLLOW. Opened without blocking as well (a named pipe
// without a reader, a device) and kept only when it is a regular file: -1 with *error as above.
int OpenRegularFdToWrite(const char* path, int flags, mode_t mode, int* error = nullptr);

struct RegularFileRead {
  bool ok = false;
  int error = 0;  // the system's error, kNotRegularFile, or EFBIG for a file over the limit
  std::string Problem() const { return OpenProblem(error); }
};
// Reads the whole of a regular file of at most maxBytes into out.
RegularFileRead ReadRegularFile(const char* path, size_t maxBytes, std::string* out);

}  // namespace mvplat
