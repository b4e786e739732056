#include "platform/shared_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mvplat {
namespace {

// Creates dir (mode 0700) when missing; accepts it only as a real directory of this user.
bool EnsurePrivateDirectory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "shared names: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "shared names: %s is not a directory\n", dir.c_str());
    return false;
  }
  if (st.st_uid != geteuid()) {
    std::fprintf(stderr, "shared names: %s belongs to another user; refused\n", dir.c_str());
    return false;
  }
  if ((st.st_mode & 0077) != 0) (void)chmod(dir.c_str(), 0700);
  return true;
}

bool EnsureParents(const std::string& path) {
  // Creates the missing parents of an explicitly configured directory (plain mkdir -p).
  for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos) {
    const std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string AbsolutePath(const char* path) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) != nullptr) return resolved;
  return path;
}

}  // namespace

std::string SharedNamesDirectory() {
  std::string dir;
  if (const char* env = std::getenv("MV_SHARED_NAMES_DIR"); env != nullptr && *env != '\0') {
    dir = env;
    if (!EnsureParents(dir)) return {};
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    dir = std::string(xdg) + "/moravel";
  } else if (geteuid() == 0) {
    dir = "/run/moravel";
  } else {
    dir = "/tmp/moravel-" + std::to_string(geteuid());
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return EnsurePrivateDirectory(dir) ? dir : std::string();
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

bool SharedMapping::MapFile(const char* filePath) {
  fd_ = open(filePath, O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    Close();  // an empty file cannot be mapped
    return false;
  }
  void* view = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (view == MAP_FAILED) {
    Close();
    return false;
  }
  view_ = view;
  size_ = static_cast<size_t>(st.st_size);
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
    if (!EnsurePrivateDirectory(link.substr(0, pos))) {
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
  target_ = AbsolutePath(filePath);
  const std::string temp = link + ".new." + std::to_string(getpid());
  (void)unlink(temp.c_str());
  if (symlink(target_.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), link.c_str()) != 0) {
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

void SharedMapping::Flush() {
  if (view_ != nullptr) (void)msync(view_, size_, MS_SYNC);
}

void SharedMapping::Close() {
  if (view_ != nullptr) munmap(view_, size_);
  view_ = nullptr;
  size_ = 0;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!publishedLink_.empty()) {
    // Remove the name only while it still names our file (a later owner may have replaced it).
    char buf[PATH_MAX];
    const ssize_t n = readlink(publishedLink_.c_str(), buf, sizeof buf - 1);
    if (n >= 0) {
      buf[n] = '\0';
      if (target_ == buf) (void)unlink(publishedLink_.c_str());
    }
  }
  publishedLink_.clear();
  target_.clear();
}

}  // namespace mvplat
