/*
 * Judges names sent by a peer with plain string tests, without touching a file system, and builds
 * the paths to be queued.
 */
#include "netutils/mvwalknames.h"

#include <cstring>

bool IsWalkableDirectoryName(const char* name) {
  if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strpbrk(name, "/\\") == nullptr;
}

bool IsWalkableFtpDirectoryName(const char* name) {
  if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr;
}

bool IsStorableFileName(const char* name) { return name[0] != '\0' && std::strpbrk(name, "<>") == nullptr; }

// parent must already end in its separator: "a/" and "b" give "a/b/". out is filled even when the
// result is false.
bool FormatChildPath(std::string& out, const char* parent, const char* name, char separator) {
  out.assign(parent);
  out.append(name);
  out.push_back(separator);
  return MvDirQueue::Fits(out.c_str());
}
