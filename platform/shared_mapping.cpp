#include "platform/shared_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/mapping_guard.h"

namespace mvplat {
namespace {

// Creates dir (mode 0700) when missing; accepts it only as a real directory of this user. Empty
// when it can be used, else the reason why not.
std::string EnsurePrivateDirectory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != geteuid()) return "belongs to another user";
  if ((st.st_mode & 0077) != 0 && chmod(dir.c_str(), 0700) != 0) return std::strerror(errno);
  return {};
}

// Creates the missing parents of an explicitly configured directory (plain mkdir -p). Empty when
// they exist, else the reason.
std::string EnsureParents(const std::string& path) {
  for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos) {
    const std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return std::strerror(errno);
  }
  return {};
}

std::string AbsolutePath(const char* path) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) != nullptr) return resolved;
  return path;
}

}  // namespace

std::string SharedNamesDirectory() {
  std::string problem, dir;
  std::string usable = SharedNamesDirectory(&problem, &dir);
  if (usable.empty()) std::fprintf(stderr, "shared names: %s: %s\n", dir.c_str(), problem.c_str());
  return usable;
}

std::string SharedNamesDirectory(std::string* problem, std::string* where) {
  std::string dir;
  std::string why;
  if (const char* env = std::getenv("MV_SHARED_NAMES_DIR"); env != nullptr && *env != '\0') {
    dir = env;
    why = EnsureParents(dir);
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    dir = std::string(xdg) + "/moravel";
  } else if (geteuid() == 0) {
    dir = "/run/moravel";
  } else {
    dir = "/tmp/moravel-" + std::to_string(geteuid());
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (why.empty()) why = EnsurePrivateDirectory(dir);
  if (where != nullptr) *where = dir;
  if (problem != nullptr) *problem = why;
  return why.empty() ? dir : std::string();
}

std::string SharedNamePath(const char* sharedName) {
  if (sharedName == nullptr || *sharedName == '\0') return {};
  std::string rel;
  std::string part;
  for (const char* p = sharedName;; ++p) {
    if (*p == '\\' || *p == '/' || *p == '\0') {
      if (part.empty() || part == "." || part == "..") return {};
      rel += (rel.empty() ? "" : "/") + part;
      part.clear();
      if (*p == '\0') break;
    } else {
      part += *p;
    }
  }
  const std::string dir = SharedNamesDirectory();
  if (dir.empty()) return {};
  return dir + "/" + rel;
}

SharedMapping::~SharedMapping() { Close(); }

SharedMapping::SharedMapping(SharedMapping&& other) noexcept { *this = std::move(other); }

SharedMapping& SharedMapping::operator=(SharedMapping&& other) noexcept {
  if (this == &other) return *this;
  Close();
  fd_ = std::exchange(other.fd_, -1);
  view_ = std::exchange(other.view_, nullptr);
  size_ = std::exchange(other.size_, 0);
  guarded_ = std::exchange(other.guarded_, false);
  publishedLink_ = std::move(other.publishedLink_);
  other.publishedLink_.clear();
  fileDevice_ = std::exchange(other.fileDevice_, 0);
  fileInode_ = std::exchange(other.fileInode_, 0);
  return *this;
}

bool SharedMapping::MapFile(const char* filePath, bool writable) {
  // Without blocking: a named pipe under the name must not hold the open (the check below refuses it).
  fd_ = open(filePath, (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    Close();  // an empty file cannot be mapped
    return false;
  }
  void* view = mmap(nullptr, static_cast<size_t>(st.st_size), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                    fd_, 0);
  if (view == MAP_FAILED) {
    Close();
    return false;
  }
  view_ = view;
  size_ = static_cast<size_t>(st.st_size);
  fileDevice_ = st.st_dev;
  fileInode_ = st.st_ino;
  guarded_ = GuardMappedRange(view_, size_, fd_);
  return true;
}

bool SharedMapping::Open(const char* filePath, const char* sharedName) {
  Close();
  if (!MapFile(filePath)) return false;
  if (sharedName == nullptr) return true;

  const std::string link = SharedNamePath(sharedName);
  if (link.empty()) {
    Close();
    return false;
  }
  // Every folder on the way to the link is private as well.
  const std::string base = SharedNamesDirectory();
  for (size_t pos = base.size() + 1; (pos = link.find('/', pos)) != std::string::npos; ++pos) {
    if (const std::string why = EnsurePrivateDirectory(link.substr(0, pos)); !why.empty()) {
      std::fprintf(stderr, "shared names: %s: %s\n", link.substr(0, pos).c_str(), why.c_str());
      Close();
      return false;
    }
  }
  // Only a link is ever replaced (an earlier run's, in our own private folder); any other kind of
  // file under the name is left alone and the name is not published.
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    std::fprintf(stderr, "shared names: %s exists and is not a link; not published\n", link.c_str());
    Close();
    return false;
  }
  const std::string target = AbsolutePath(filePath);
  const std::string temp = link + ".new." + std::to_string(getpid());
  (void)unlink(temp.c_str());
  if (symlink(target.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), link.c_str()) != 0) {
    std::fprintf(stderr, "shared names: cannot publish %s: %s\n", link.c_str(), std::strerror(errno));
    (void)unlink(temp.c_str());
    Close();
    return false;
  }
  publishedLink_ = link;
  return true;
}

bool SharedMapping::OpenByName(const char* sharedName) {
  Close();
  const std::string link = SharedNamePath(sharedName);
  return !link.empty() && MapFile(link.c_str());
}

bool SharedMapping::OpenByNameReadOnly(const char* sharedName) {
  Close();
  const std::string link = SharedNamePath(sharedName);
  return !link.empty() && MapFile(link.c_str(), false);
}

void SharedMapping::Flush() {
  if (view_ != nullptr) (void)msync(view_, size_, MS_SYNC);
}

void SharedMapping::DisownName() { publishedLink_.clear(); }

bool SharedMapping::Shrunk() const { return guarded_ && MappedRangeShrunk(view_); }

size_t SharedMapping::ValidSize() const { return guarded_ ? std::min(size_, MappedBytesValid(view_)) : size_; }

void SharedMapping::Close() {
  if (!publishedLink_.empty()) {
    // Remove the name only while it still names the very file we mapped: another console (or a
    // later mapping of ours) may have published the same name for a file of its own since, and a
    // path text can name another file than the one it named when the link was made.
    struct stat st {};
    if (lstat(publishedLink_.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && stat(publishedLink_.c_str(), &st) == 0 &&
        st.st_dev == fileDevice_ && st.st_ino == fileInode_)
      (void)unlink(publishedLink_.c_str());
  }
  publishedLink_.clear();
  if (guarded_) UnguardMappedRange(view_);
  guarded_ = false;
  if (view_ != nullptr) munmap(view_, size_);
  view_ = nullptr;
  size_ = 0;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  fileDevice_ = 0;
  fileInode_ = 0;
}

}  // namespace mvplat
