// Walks one FTP site into index files and reports how long it took.
// Usage: ftp_walk_bench DATA_DIR PORT USER PASSWORD LISTING_FILE [HOST (127.0.0.1) [MODE (active)]]
// (DATA_DIR holds moravel.ini and temp/index; MODE is FtpMode's: active, passive or auto). Prints "files=<n> seconds=<s>", n the number of name records written; the files of
// the index go to LISTING_FILE (bench/index_listing.h) for the script's check.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "apps/mvservicehost.h"
#include "index_listing.h"
#include "netutils/mvftpindexer.h"
#include "netutils/mvprotocols.h"

int main(int argc, char** argv) {
  MvFtpMode mode = MvFtpMode::Active;
  if (argc < 6 || argc > 8 || (argc == 8 && !ParseFtpMode(argv[7], &mode))) {
    std::fprintf(stderr, "usage: %s DATA_DIR PORT USER PASSWORD LISTING_FILE [HOST [active|passive|auto]]\n", argv[0]);
    return 2;
  }
  const std::string listing = argv[5][0] == '/' ? argv[5] : std::string(get_current_dir_name()) + "/" + argv[5];
  if (chdir(argv[1]) != 0) {
    std::perror(argv[1]);
    return 2;
  }
  MvServiceHost host;
  host.ReadConfig();
  DiscardingConsole console;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = FtpIndexSite(&console, host.DataDirectory(), "BENCH", argv[3], argv[4], argc >= 7 ? argv[6] : "127.0.0.1",
                                std::atoi(argv[2]), MvWalkLimits{}, mode);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) {
    std::fprintf(stderr, "logon failed\n");
    return 1;
  }
  size_t files = 0;
  if (!WriteIndexListing("temp/index/BENCH.tmd", "temp/index/BENCH.tmn", listing, &files)) {
    std::fprintf(stderr, "the index pair is not finished\n");
    return 1;
  }
  std::printf("files=%zu seconds=%.3f\n", files, seconds);
  return 0;
}
