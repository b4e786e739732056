#include "platform/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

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

std::string PreviousPath(const char* path) { return std::string(path) + ".old"; }

namespace {
// Copies path into a new file renamed to previous; for file systems without hard links.
bool CopyToPrevious(const char* path, const std::string& previous) {
  const int in = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  std::vector<char> buffer(64 * 1024);
  const bool copied = ReplaceFile(previous.c_str(), [&](int out) {
    for (;;) {
      const ssize_t n = read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) return false;
    }
  });
  const int error = errno;
  close(in);
  errno = error;
  return copied;
}
}  // namespace

bool KeepPrevious(const char* path) {
  const std::string previous = PreviousPath(path);
  // A kept file of a run that did not finish is stale; nobody maps it.
  if (unlink(previous.c_str()) != 0 && errno != ENOENT) return false;
  if (link(path, previous.c_str()) == 0) return true;
  if (errno == ENOENT) return true;  // nothing there to keep
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return false;
  return CopyToPrevious(path, previous);
}

bool RestorePrevious(const char* path) {
  const std::string previous = PreviousPath(path);
  if (std::rename(previous.c_str(), path) == 0) return true;
  if (errno != ENOENT) return false;
  return unlink(path) == 0 || errno == ENOENT;  // there was none before
}

void DropPrevious(const char* path) { (void)unlink(PreviousPath(path).c_str()); }

}  // namespace mvplat
