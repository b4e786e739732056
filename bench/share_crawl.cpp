// Crawls one machine's guest shares into index files and prints "ok|failed <files> <seconds>";
// the files of the index go to the listing file (bench/index_listing.h) for the script's check.
// Usage: share_crawl_bench <address> <port> <data dir with temp/index> <listing file>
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
  const auto start = std::chrono::steady_clock::now();
  const bool ok = IndexMachine(sink, record, record.MachineName, argv[3]);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string index = std::string(argv[3]) + "/temp/index/BENCH";
  size_t files = 0;
  const bool listed = WriteIndexListing(index + ".tmd", index + ".tmn", argv[4], &files);
  std::printf("%s %zu %.3f\n", ok && listed ? "ok" : "failed", files, seconds);
  return ok && listed ? 0 : 1;
}
