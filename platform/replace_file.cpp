#include "platform/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace mvplat {

std::string ReplacementPath(const char* path) { return std::string(path) + ".new"; }

int OpenReplacement(const char* path) {
  const std::string replacement = ReplacementPath(path);
  // An existing replacement is a leftover of a run that did not finish; nobody maps it.
  return open(replacement.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool CommitReplacement(const char* path) {
  const std::string replacement = ReplacementPath(path);
  if (std::rename(replacement.c_str(), path) == 0) return true;
  (void)unlink(replacement.c_str());
  return false;
}

void DiscardReplacement(const char* path) { (void)unlink(ReplacementPath(path).c_str()); }

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReplaceFile(const char* path, const std::function<bool(int fd)>& write) {
  const int fd = OpenReplacement(path);
  if (fd < 0) return false;
  const bool written = write(fd);
  const bool closed = close(fd) == 0;
  if (!written || !closed) {
    DiscardReplacement(path);
    return false;
  }
  return CommitReplacement(path);
}

}  // namespace mvplat
