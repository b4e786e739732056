#pragma once
// One machine's crawl in a helper process of its own (the program mvcrawl, installed beside the
// console): the SMB library keeps process-wide state that two threads of one process cannot share,
// so crawls that run at once each get a process. The console hands the crawl over as arguments
// (MvCrawlOrder) and reads its report from the channel, the helper's descriptor 3: the crawl's
// console lines, the moment its run begins, its result. The crawl is CrawlMachine, exactly as in the
// console's own process; the helper writes no record (the console does, from the report).
//
// A stop is SIGTERM, which the console sends for a stop request or its shut-down; a channel the
// console no longer reads stops the crawl as well. A crawl cut short keeps the machine's previous
// pair, as in the console. The helper dies with the console (PR_SET_PDEATHSIG).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "netutils/mvprotocols.h"
#include "netutils/mvshareindexer.h"
#include "netutils/mvwalklimits.h"
#include "store/mvrecords.h"

inline constexpr const char* kCrawlHelperName = "mvcrawl";

struct MvCrawlOrder {
  std::string address;      // dotted IPv4
  std::string machineName;  // a name that is safe as a file name
  std::string dataDirectory;
  MvScanFlag scanFlag = MvScanFlag::kShares;
  // The online test's answer when it was made before (1 answered, 0 silent); -1: the helper asks.
  int online = -1;
  MvWalkLimits limits;  // its stopRequested is the helper's own
  MvProtocolSettings protocols;
  uint16_t smbPort = 0;  // 0: $MV_SMB_PORT, else 445
  int smbTimeoutMs = 10000;
  pid_t parent = 0;  // the console; a helper whose parent is already another process ends at once
};

// The arguments that carry order (after the program's name).
std::vector<std::string> CrawlOrderArguments(const MvCrawlOrder& order);
// Reads them back; false, with the reason, for anything else.
bool ParseCrawlOrder(int argc, const char* const* argv, MvCrawlOrder* order, std::string* error);

// The report is a sequence of messages: a kind byte, a 4-byte little-endian length and that many
// bytes. A line carries one console line in colour markup; the run's start nothing; the result two
// bytes, indexed and reached (MvCrawlResult; its start time is the console's).
enum class MvCrawlMessage : char { kLine = 'L', kRunStarted = 'S', kResult = 'R' };
// The longest message the console takes; a longer one breaks the report.
inline constexpr size_t kMostCrawlMessageBytes = 1 << 20;

// The console's side: the bytes read from the channel, cut into messages.
class MvCrawlReportReader {
 public:
  void Take(const char* data, size_t size);
  // The next whole message; false when none is whole yet, or the report is broken.
  bool Next(MvCrawlMessage* kind, std::string* body);
  bool Broken() const { return broken_; }

 private:
  std::string bytes_;
  size_t used_ = 0;
  bool broken_ = false;
};

// The helper's side: runs order in this process, reporting on channelFd. The exit status.
int RunCrawlChild(const MvCrawlOrder& order, int channelFd);
