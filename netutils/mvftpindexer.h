#pragma once
// FTP site indexing: the site list look-up and the crawl of one site into the machine's index files.
#include <cstdint>
#include <cstdio>

#include "netutils/mvwalklimits.h"
#include "platform/console_window.h"

class MvDirQueue;
class MvIndexFilePair;

constexpr int kFtpSiteFieldSize = 256;

// Looks the machine's address up in <dataDirectory>/data/FtpSites.txt. user, password and host are
// buffers of at least kFtpSiteFieldSize bytes. True when the site is listed.
bool FindFtpSite(const char* dataDirectory, const char* ipAddress, char* user, char* password, char* host, int* port);

// Crawls the site into the index files of machineName; service is the FTP log target. Writes
// <dataDirectory>/temp/index/<machineName>.log and, after a logon, the .tmd/.tmn pair; the listing file
// and the queue's spill file live in temp/index too, and are gone when the site is done.
//
// True when the site counts as indexed: the walk finished, or ended at one of the limits (the pair
// then holds what was walked). False when the logon failed (or the machine's files cannot be
// created), and when the walk was cut short: by a stop request or shut-down, or by a peer that broke
// the client's bounds (a reply too long or too slow, endless preliminary replies, a transfer past
// its total time). A walk cut short deletes its unfinished pair.
bool FtpIndexSite(ConsoleSink* service, const char* dataDirectory, const char* machineName, const char* user,
                  const char* password, const char* host, int port, const MvWalkLimits& limits = MvWalkLimits{});

// How a walk ended.
enum class FtpWalkEnd { kFinished, kLimit, kStopped, kPeerFailed };

// The walk of the logged-on site: pops each queued directory, writes its directory entry, changes
// into it and lists it; a transient failure reconnects (with the same account) and retries the
// directory at the end of the queue, a few times at most. Stops and limits are honoured between
// directories and while a listing is read.
FtpWalkEnd FtpWalk(const char* user, const char* password, const char* host, int port, MvWalkBudget& budget);
// Runs the listing command into the temporary listing file and takes its lines: subdirectories
// (names not beginning with '.') are queued, files recorded in the name file. The transfer's result.
int FtpListDirectory(int controlSocket, const char* command);

// The lines of one stored directory listing taken into the walk: subdirectories whose names can be
// walked (netutils/mvwalknames.h; names beginning with '.' are hidden) are queued as
// "<dir><name>/", files whose names can be stored become name records of dirOffset. Paths too long
// for the queue get the "(path too long, skipped)" line. Reading stops when the pair takes no more
// records, or (checked now and then) at a stop or a limit of the budget.
struct FtpListingTaker {
  MvDirQueue& queue;
  MvIndexFilePair& files;
  const char* currentDir;
  uint32_t dirOffset;
  const MvWalkBudget* budget;  // may be null
  uint64_t lines = 0;

  void TakeAll(FILE* listing);
  // False when reading should stop.
  bool TakeLine(const char* line);
};
