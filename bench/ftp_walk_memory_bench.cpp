// Peak memory of an FTP walk over one listing of very many subdirectories (by default 1 000 000),
// in a process of its own so that nothing else counts. The listing comes from
// bench/ftp_huge_listing_server.py; every subdirectory is refused, so the walk lists the root,
// queues every subdirectory (most of them spilled to temp/index) and then tries each one.
//
// Usage: ftp_walk_memory_bench DATA_DIR PORT DIRECTORIES
// Prints the peak resident memory beside its goal (under 64 MB), the walk's time and what it wrote,
// and fails when the index does not hold the root and every subdirectory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "netutils/mvftpindexer.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATA_DIR PORT DIRECTORIES\n", argv[0]);
    return 2;
  }
  const std::string dataDirectory = argv[1];
  const long directories = std::atol(argv[3]);
  DiscardingConsole console;
  const auto start = std::chrono::steady_clock::now();
  const bool indexed = FtpIndexSite(&console, dataDirectory.c_str(), "HUGE", "u", "p", "127.0.0.1", std::atoi(argv[2]));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;

  std::ifstream in(dataDirectory + "/temp/index/HUGE.tmd", std::ios::binary);
  const std::string tmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  long entries = 0;
  for (char c : tmd) entries += c == '\0';
  std::printf("directories listed: %ld (expected %ld), walk %.1f s, indexed %s\n", entries, directories + 1, seconds,
              indexed ? "yes" : "no");
  std::printf("peak RSS: %.1f MB   goal < 64 MB   %s\n", peakMb, peakMb < 64.0 ? "met" : "MISSED");
  if (!indexed || entries != directories + 1) return 1;
  return peakMb < 64.0 ? 0 : 1;
}
