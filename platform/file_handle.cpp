/*
 * Opens files only as regular ones, and reads and writes them in full. The OpenRegular functions
 * all end in OpenChecked, which opens without blocking, checks the descriptor and then restores
 * blocking mode. A UniqueFd owns the descriptor until success, so an early return closes what was
 * opened.
 */
#include "platform/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mvplat {

bool CloseFile(UniqueFile& file) {
  // The owner gives the stream up first, so its deleter cannot close it a second time.
  FILE* open = file.release();
  return open != nullptr && std::fclose(open) == 0;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) (void)close(fd_);
  fd_ = fd;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Treated as a failure, because retrying a write that makes no progress could loop forever.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

off_t FileSize(FILE* file) {
  if (fseeko(file, 0, SEEK_END) != 0) return 0;
  const off_t size = ftello(file);
  rewind(file);
  return size < 0 ? 0 : size;
}

std::string OpenProblem(int error) {
  return error == kNotRegularFile ? std::string("not a regular file") : std::string(std::strerror(error));
}

namespace {

int OpenChecked(const char* path, int flags, mode_t mode, int* error) {
  // The check is made on the descriptor itself, so nothing can swap the file between it and the
  // reads or writes. A named pipe opened for writing without a reader fails at once (ENXIO).
  UniqueFd fd(open(path, flags | O_NONBLOCK | O_CLOEXEC, mode));
  struct stat st {};
  int problem = 0;
  // Without a descriptor only the path can be examined, here just to give the refusal its proper
  // name.
  if (!fd.IsOpen() && errno == ENXIO && stat(path, &st) == 0 && !S_ISREG(st.st_mode))
    problem = kNotRegularFile;  // a named pipe without a reader, a device without its driver
  else if (!fd.IsOpen() || fstat(fd.Get(), &st) != 0)
    problem = errno;
  else if (!S_ISREG(st.st_mode))
    problem = kNotRegularFile;
  else if (const int status = fcntl(fd.Get(), F_GETFL);
           status < 0 || fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    problem = errno;
  if (problem != 0) {
    if (error != nullptr) *error = problem;
    // kNotRegularFile is -1, which is no errno value, so errno gets EINVAL instead.
    errno = problem == kNotRegularFile ? EINVAL : problem;
    return -1;
  }
  if (error != nullptr) *error = 0;
  return fd.Release();
}

}  // namespace

int OpenRegularFd(const char* path, int* error) { return OpenChecked(path, O_RDONLY, 0, error); }

int OpenRegularFdToWrite(const char* path, int flags, mode_t mode, int* error) {
  const int access = (flags & O_RDWR) != 0 ? O_RDWR : O_WRONLY;
  // The mask drops every other flag the caller passes.
  return OpenChecked(path, access | (flags & (O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW)), mode, error);
}

UniqueFile OpenRegularFile(const char* path, const char* mode, int* error) {
  UniqueFd fd(OpenRegularFd(path, error));
  if (!fd.IsOpen()) return nullptr;
  // fdopen takes the descriptor over only when it succeeds; until then fd still owns it and closes
  // it on failure.
  UniqueFile file(fdopen(fd.Get(), mode));
  if (file == nullptr) {
    if (error != nullptr) *error = errno;
    return nullptr;
  }
  (void)fd.Release();  // the stream owns it now
  return file;
}

RegularFileRead ReadRegularFile(const char* path, size_t maxBytes, std::string* out) {
  RegularFileRead result;
  out->clear();
  const UniqueFd fd(OpenRegularFd(path, &result.error));
  if (!fd.IsOpen()) return result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = errno;
      return result;
    }
    if (n == 0) break;
    // Tested before appending, so a file of exactly maxBytes passes: with a limit of 5000, 4096
    // bytes and then 904 are taken, but 905 give EFBIG. On failure out keeps what was read before.
    if (out->size() + static_cast<size_t>(n) > maxBytes) {
      result.error = EFBIG;
      return result;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
  result.ok = true;
  return result;
}

}  // namespace mvplat
