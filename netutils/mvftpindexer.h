#pragma once
// FTP site indexing: the site list look-up and the crawl of one site into the machine's index files.
#include <cstdint>
#include <cstdio>

#include "netutils/mvftpclient.h"
#include "netutils/mvprotocols.h"
#include "netutils/mvwalklimits.h"
#include "platform/console_window.h"

class FtpLogTarget;
class MvDirQueue;
class MvIndexFilePair;

constexpr int kFtpSiteFieldSize = 256;

// Looks the machine's address up in <dataDirectory>/data/FtpSites.txt. user, password and host are
// buffers of at least kFtpSiteFieldSize bytes. True when the site is listed.
bool FindFtpSite(const char* dataDirectory, const char* ipAddress, char* user, char* password, char* host, int* port);

// The time limits every site's session starts with (the production values); tests shorten them
// before any walk begins.
FtpTimeLimits& FtpSiteTimeLimits();

// Crawls the site into the index files of machineName; service is the console of its log. Writes
// <dataDirectory>/temp/index/<machineName>.log and, after a logon, the .tmd/.tmn pair; the listing file
// and the queue's spill file live in temp/index too, and are gone when the site is done.
//
// True when the site counts as indexed: the walk finished, or ended at one of the limits (the pair
// then holds what was walked). False when the logon failed (or the machine's files cannot be
// created or written), and when the walk was cut short: by a stop request or shut-down, by a peer
// that broke the client's bounds or a listing longer than limits.ftpMaxListingBytes, by the walking
// time (IndexMaxSeconds) running out inside one of the client's waits, by a peer that broke the client's bounds (a reply too long or too slow, endless preliminary replies, a
// transfer past its total time), by a listing the server announced but did not deliver whole (no
// data connection, one from a foreign address, one closed early), or by a connection lost for good.
// The run's pair is written beside the previous one and replaces it only when complete; a walk cut
// short keeps the previous pair, with a line saying why.
//
// Each call has its own FTP session and walk state: several sites may be crawled at once, each on
// its own thread (a thread's stop check, mvplat::SetThreadWaitStop, is set and cleared here).
//
// mode is moravel.ini's FtpMode: listings over active (PORT) or passive (EPSV, PASV) data
// connections, or active until a listing's data connection does not come (auto): that directory is
// then listed again in passive mode over a new control connection, and so is the rest of the site,
// with one line saying so.
bool FtpIndexSite(ConsoleSink* service, const char* dataDirectory, const char* machineName, const char* user,
                  const char* password, const char* host, int port, const MvWalkLimits& limits = MvWalkLimits{},
                  MvFtpMode mode = MvFtpMode::Active);

// How a walk ended.
// kListingBroken: a listing not received whole, or the connection lost for good.
// kLimitCut: a listing past FtpMaxListingBytes, or IndexMaxSeconds reached inside a wait: cut short.
enum class FtpWalkEnd { kFinished, kLimit, kStopped, kPeerFailed, kListingBroken, kLimitCut };

// The lines of one stored directory listing taken into the walk: subdirectories whose names can be
// walked (IsWalkableFtpDirectoryName; names beginning with '.' are hidden) are queued as
// "<dir><name>/", files whose names can be stored become name records of dirOffset. Paths too long
// for the queue get the "(path too long, skipped)" line. Reading stops when the pair takes no more
// records, or (checked now and then) at a stop or a limit of the budget.
struct FtpListingTaker {
  MvDirQueue& queue;
  MvIndexFilePair& files;
  const char* currentDir;
  uint32_t dirOffset;
  const MvWalkBudget* budget;  // may be null
  const FtpLogTarget& log;
  uint64_t lines = 0;

  void TakeAll(FILE* listing);
  // False when reading should stop.
  bool TakeLine(const char* line);
};
