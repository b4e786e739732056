#include "platform/file_handle.h"

#include <unistd.h>

#include <cerrno>

namespace mvplat {

bool CloseFile(UniqueFile& file) {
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

}  // namespace mvplat
