// Crawls one machine's guest shares into index files and prints the files per second.
// Usage: share_crawl <address> <port> <data dir with temp/index>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/mvindexservice.h"
#include "netutils/mvindexfiles.h"
#include "netutils/mvshareindexer.h"

namespace {

struct QuietSink : ConsoleSink {
  void Print(const char*) override {}
  void Clear() override {}
};

// Counts the records of the finished name file.
long CountNames(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return -1;
  long count = 0;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (c == kNameSeparator || c == kNameEndMark) {
      ++count;
      for (int i = 0; i < 8; ++i) (void)std::fgetc(f);
    }
  }
  std::fclose(f);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <address> <port> <data dir>\n", argv[0]);
    return 2;
  }
  ShareIndexSettings().echo = [](const char*) { return true; };
  ShareIndexSettings().smbPort = static_cast<uint16_t>(std::atoi(argv[2]));
  MachineMapRecord record;
  std::memset(&record, 0, sizeof record);
  std::snprintf(record.IpAddress, sizeof record.IpAddress, "%s", argv[1]);
  std::snprintf(record.MachineName, sizeof record.MachineName, "%s", "BENCH");
  record.ScanFlag = 1;
  QuietSink sink;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = IndexMachine(sink, record, record.MachineName, argv[3]);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char path[1024];
  std::snprintf(path, sizeof path, "%s/temp/index/BENCH.tmn", argv[3]);
  const long files = CountNames(path);
  std::printf("%s %ld %.3f\n", ok ? "ok" : "failed", files, seconds);
  return ok ? 0 : 1;
}
