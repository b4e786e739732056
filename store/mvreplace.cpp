#include "store/mvreplace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace mvstore {

namespace {

int SystemFsync(int fd) { return ::fsync(fd); }
int SystemRename(const char* from, const char* to) { return std::rename(from, to); }
constexpr MvReplaceCalls kSystemCalls{SystemFsync, SystemRename};
std::atomic<const MvReplaceCalls*> g_calls{&kSystemCalls};

const MvReplaceCalls& Calls() { return *g_calls.load(std::memory_order_acquire); }

// Keeps errno across a clean-up step.
template <typename Step>
void Preserving(Step step) {
  const int error = errno;
  step();
  errno = error;
}

}  // namespace

void SetReplaceCallsForTest(const MvReplaceCalls* calls) {
  g_calls.store(calls != nullptr ? calls : &kSystemCalls, std::memory_order_release);
}

std::string ReplacementPath(const char* path) { return std::string(path) + ".new"; }

bool MvReplacement::Open(const char* path) {
  Discard();
  const std::string beside = ReplacementPath(path);
  // A file beside that a writer is still filling is locked by it; one that it has just renamed
  // over path is no longer the name's file. Only the name's own, unlocked file is emptied (a
  // leftover of a run that did not finish: nobody maps it).
  for (int attempt = 0; attempt < 3; ++attempt) {
    mvplat::UniqueFd fd(open(beside.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd.IsOpen()) return false;
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) errno = EBUSY;
      return false;
    }
    struct stat held {}, named {};
    if (fstat(fd.Get(), &held) != 0) return false;
    if (!S_ISREG(held.st_mode)) {
      errno = EINVAL;
      return false;
    }
    if (stat(beside.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) continue;
    if (ftruncate(fd.Get(), 0) != 0) return false;
    fd_ = std::move(fd);
    path_ = path;
    synced_ = false;
    return true;
  }
  errno = EBUSY;
  return false;
}

bool MvReplacement::Sync() {
  if (!fd_.IsOpen()) {
    errno = EBADF;
    return false;
  }
  if (Calls().fsync(fd_.Get()) != 0) return false;
  synced_ = true;
  return true;
}

bool MvReplacement::RenameOver() {
  if (!fd_.IsOpen() || !synced_) {
    errno = EBADF;
    return false;
  }
  const std::string beside = ReplacementPath(path_.c_str());
  if (Calls().rename(beside.c_str(), path_.c_str()) != 0) {
    Preserving([&] { Discard(); });
    return false;
  }
  // The lock goes with the descriptor only now, so no other writer empties the file beside
  // between its flush and its rename.
  fd_.Reset();
  path_.clear();
  synced_ = false;
  return true;
}

bool MvReplacement::Commit() {
  const std::string path = path_;
  return Sync() && RenameOver() && SyncDirectoryOf(path.c_str());
}

bool MvReplacement::Keep() {
  if (!fd_.IsOpen() || !synced_) {
    errno = EBADF;
    return false;
  }
  fd_.Reset();
  path_.clear();
  synced_ = false;
  return true;
}

void MvReplacement::Discard() {
  if (path_.empty()) return;
  (void)unlink(ReplacementPath(path_.c_str()).c_str());
  fd_.Reset();
  path_.clear();
  synced_ = false;
}

bool SyncDirectoryOf(const char* path) {
  const std::string text(path);
  const size_t slash = text.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  const mvplat::UniqueFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.IsOpen()) return false;
  if (Calls().fsync(fd.Get()) == 0) return true;
  // A file system that cannot flush a directory has nothing to flush there.
  return errno == EINVAL || errno == ENOTSUP;
}

bool ReplaceFile(const char* path, const std::function<bool(int fd)>& write) {
  MvReplacement replacement;
  if (!replacement.Open(path)) return false;
  if (!write(replacement.Fd())) {
    Preserving([&] { replacement.Discard(); });
    return false;
  }
  return replacement.Commit();
}

bool ReplaceFileBytes(const char* path, const void* bytes, size_t size) {
  return ReplaceFile(path, [&](int fd) { return mvplat::WriteAll(fd, bytes, size); });
}

std::string PreviousPath(const char* path) { return std::string(path) + ".old"; }

namespace {
// Copies path into a new file renamed to previous; for file systems without hard links.
bool CopyToPrevious(const char* path, const std::string& previous) {
  const mvplat::UniqueFd in(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.IsOpen()) return false;
  std::vector<char> buffer(64 * 1024);
  return ReplaceFile(previous.c_str(), [&](int out) {
    for (;;) {
      const ssize_t n = read(in.Get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      if (!mvplat::WriteAll(out, buffer.data(), static_cast<size_t>(n))) return false;
    }
  });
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
  if (Calls().rename(previous.c_str(), path) == 0) return SyncDirectoryOf(path);
  if (errno != ENOENT) return false;
  if (unlink(path) != 0 && errno != ENOENT) return false;  // there was none before
  return SyncDirectoryOf(path);
}

void DropPrevious(const char* path) { (void)unlink(PreviousPath(path).c_str()); }

}  // namespace mvstore
