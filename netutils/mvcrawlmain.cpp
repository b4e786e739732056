// mvcrawl: crawls one machine for the console, which starts one of these for each machine it
// crawls while others are crawled at once (netutils/mvcrawlchild.h). Not for the operator's hand.
#include <cstdio>
#include <cstring>
#include <string>

#include "netutils/mvcrawlchild.h"
#include "platform/child_process.h"

namespace {

// The exit statuses listed here come from two places: main returns 2 itself, while a crawl's
// status comes from RunCrawlChild, so a change in either must be matched in this text.
const char kUsage[] =
    "Usage: mvcrawl --address=A --name=N --data=DIR ... (started by mvconsole, not by hand)\n"
    "Crawls one machine of the MoravelSearch console's machine map (its SMB shares, or its FTP site)\n"
    "into its index files in DIR/temp/index, exactly as the console does itself, and reports the\n"
    "crawl's console lines and result to the console on descriptor 3. The console starts one for\n"
    "every machine it crawls while others are crawled at once (moravel.ini IndexParallel); SIGTERM,\n"
    "or the console's end, stops the crawl and keeps the machine's previous index files.\n"
    "\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version\n"
    "\n"
    "Exit status: 0 when the crawl's result was reported, 1 when it could not be, 2 for arguments\n"
    "that are no crawl order.\n";

}  // namespace

// The help and version options count only when they stand alone; with further arguments, or none,
// the list goes to ParseCrawlOrder.
int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("mvcrawl (MoravelSearch 3.5 System Console) %s\n", MV_VERSION);
    return 0;
  }
  MvCrawlOrder order;
  std::string error;
  // Skips the program's name, which CrawlOrderArguments leaves out: argc 4 passes 3 strings. A
  // refusal goes to stderr and ends before the channel is used.
  if (!ParseCrawlOrder(argc - 1, argv + 1, &order, &error)) {
    std::fprintf(stderr, "mvcrawl: %s\nTry 'mvcrawl --help'.\n", error.c_str());
    return 2;
  }
  // The channel has a fixed descriptor number, so no argument carries it.
  return RunCrawlChild(order, mvplat::kChildChannelFd);
}
