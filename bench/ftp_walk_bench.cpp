// Walks one FTP site into index files and reports how long it took.
// Usage: ftp_walk_bench DATA_DIR PORT USER PASSWORD  (DATA_DIR holds moravel.ini and temp/index)
// Prints "files=<n> seconds=<s>" where n is the number of name records written.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "apps/mvservicehost.h"
#include "netutils/mvftpindexer.h"
#include "netutils/mvindexfiles.h"

namespace {

class QuietConsole : public ConsoleSink {
 public:
  void Print(const char*) override {}
  void Clear() override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || chdir(argv[1]) != 0) {
    std::fprintf(stderr, "usage: %s DATA_DIR PORT USER PASSWORD\n", argv[0]);
    return 2;
  }
  MvServiceHost host;
  host.ReadConfig();
  QuietConsole console;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = FtpIndexSite(&console, host.DataDirectory(), "BENCH", argv[3], argv[4], "127.0.0.1", std::atoi(argv[2]));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) {
    std::fprintf(stderr, "logon failed\n");
    return 1;
  }
  std::ifstream in("temp/index/BENCH.tmn", std::ios::binary);
  const std::string names((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  size_t files = 0;
  NameRecord record;
  while (ParseNameRecord(reinterpret_cast<const uint8_t*>(names.data()), names.size(), &pos, &record)) ++files;
  std::printf("files=%zu seconds=%.3f\n", files, seconds);
  return 0;
}
