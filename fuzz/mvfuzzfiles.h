#pragma once
// Small helpers of the fuzz targets that write files: a fresh data directory for the whole run
// (data/, data/search/, temp/index/), and reading a file back whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace mvfuzz {

// A data directory under /tmp made once per process; prefix names it ("/tmp/<prefix>-XXXXXX").
inline const std::string& DataDirectory(const char* prefix) {
  static const std::string* dir = [prefix] {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    for (const char* sub : {"/data", "/data/search", "/temp", "/temp/index"}) mkdir((pattern + sub).c_str(), 0700);
    return new std::string(pattern);  // never destroyed: exit handlers may still use it
  }();
  return *dir;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
    std::fclose(f);
  }
  return bytes;
}

}  // namespace mvfuzz
