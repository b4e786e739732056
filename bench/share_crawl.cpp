// Crawls one machine's guest shares into index files and prints "ok|failed <files> <seconds> <cpu
// seconds>" (the crawl's own, user and system, all threads);
// the files of the index go to the listing file (bench/index_listing.h) for the script's check.
// Usage: share_crawl_bench <address> <port> <data dir with temp/index> <listing file>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/mvindexservice.h"
#include "index_listing.h"
#include "netutils/mvshareindexer.h"

namespace {

struct QuietSink : ConsoleSink {
  void Print(const char*) override {}
  void Clear() override {}
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <address> <port> <data dir> <listing file>\n", argv[0]);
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
  const double cpuBefore = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = IndexMachine(sink, record, record.MachineName, argv[3]);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpuBefore;
  const std::string index = std::string(argv[3]) + "/temp/index/BENCH";
  size_t files = 0;
  const bool listed = WriteIndexListing(index + ".tmd", index + ".tmn", argv[4], &files);
  std::printf("%s %zu %.3f %.3f\n", ok && listed ? "ok" : "failed", files, seconds, cpu);
  return ok && listed ? 0 : 1;
}
