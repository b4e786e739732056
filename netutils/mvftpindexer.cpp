// FTP site indexing: log on, walk the tree breadth-first with CWD and LIST, and write the machine's
// index files from the listings.
#include "netutils/mvftpindexer.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "netutils/mvdirqueue.h"
#include "netutils/mvftpclient.h"
#include "netutils/mvftplisting.h"
#include "netutils/mvftplog.h"
#include "netutils/mvindexfiles.h"
#include "netutils/mvindexpath.h"
#include "netutils/mvwalknames.h"
#include "platform/file_handle.h"
#include "platform/shutdown_wait.h"
#include "platform/text.h"

namespace {

constexpr const char* kRule = "-------------------------------------------------------\n";
// A directory whose change is answered with a transient failure is reconnected for and retried at
// most this many times.
constexpr int kDirectoryRetries = 3;
// Lines of a listing between two looks at the stop and the limits.
constexpr uint64_t kLinesBetweenChecks = 1024;

// The process-wide directory queue of the FTP walk; empty between walks.
MvDirQueue& FtpDirQueue() {
  static MvDirQueue queue;
  return queue;
}

// The indexer's part of the FTP session during one site indexing.
struct FtpWalkState {
  char listingPath[kPathSize] = {};
  char currentDir[kDirQueueEntrySize] = {};
  uint32_t currentDirOffset = 0;
  MvIndexFilePair* files = nullptr;
  MvWalkBudget* budget = nullptr;
};
FtpWalkState g_walk;

bool IsListingEntry(char first) { return first == 'd' || first == 'f' || first == '-'; }

bool TakeOneLine(const char* line, void* taker) { return static_cast<FtpListingTaker*>(taker)->TakeLine(line); }

}  // namespace

void FtpListingTaker::TakeAll(FILE* listing) { ReadListingLines(listing, TakeOneLine, this); }

bool FtpListingTaker::TakeLine(const char* line) {
  if (++lines % kLinesBetweenChecks == 0 && budget != nullptr &&
      (budget->Stopping() || !budget->LimitLine(files).empty()))
    return false;
  if (!IsListingEntry(line[0])) return true;
  const char* name = ListingName(line);
  if (name[0] == '\0') return true;
  if (ListingIsDirectory(line)) {
    if (name[0] == '.' || !IsWalkableDirectoryName(name)) return true;
    std::string path;
    // A path too long for the queue is not visited (it is never cut into another path).
    if (!FormatChildPath(path, currentDir, name, '/')) FtpLog(kPathTooLongLine, path.c_str());
    else if (!queue.Push(path.c_str())) FtpLog("  &g&(queue full, skipped)&0& %s\n", path.c_str());
    return true;
  }
  if (!IsStorableFileName(name)) return true;  // the name file has no escape for its separators
  return files.AddName(name, dirOffset, static_cast<uint32_t>(ListingSize(line)));
}

int FtpListDirectory(int controlSocket, const char* command) {
  const int result = FtpTransfer(controlSocket, command, g_walk.listingPath, g_walk.listingPath, 'A');
  if (result != 2) return result;
  const mvplat::UniqueFile listing = mvplat::OpenFile(g_walk.listingPath, "r");
  if (listing == nullptr) return result;
  FtpListingTaker taker{FtpDirQueue(), *g_walk.files, g_walk.currentDir, g_walk.currentDirOffset, g_walk.budget};
  taker.TakeAll(listing.get());
  return result;
}

FtpWalkEnd FtpWalk(const char* user, const char* password, const char* host, int port, MvWalkBudget& budget) {
  FtpSessionRecord& s = FtpSession();
  MvDirQueue& queue = FtpDirQueue();
  MvIndexFilePair& files = *g_walk.files;
  g_walk.budget = &budget;
  std::unordered_map<std::string, int> retries;
  FtpWalkEnd end = FtpWalkEnd::kFinished;
  while (!queue.IsEmpty()) {
    if (budget.Stopping()) {
      end = FtpWalkEnd::kStopped;
      break;
    }
    if (s.failed) {
      end = FtpWalkEnd::kPeerFailed;
      break;
    }
    const std::string limit = budget.LimitLine(files);
    if (!limit.empty()) {
      FtpLog("%s", limit.c_str());
      end = FtpWalkEnd::kLimit;
      break;
    }
    queue.Pop(g_walk.currentDir);
    if (!files.AddDirectory(g_walk.currentDir, &g_walk.currentDirOffset)) continue;  // full: the limit ends it
    FtpLog("   %s\n", g_walk.currentDir);
    const int result = FtpChangeDir(s.controlSocket.Get(), g_walk.currentDir);
    if (s.failed) continue;
    if (result == 2) {
      FtpListDirectory(s.controlSocket.Get(), "LIST");
    } else if (result == 4) {
      FtpLog("* Attempting Reconnet...\n");
      s.controlSocket.Close();
      (void)FtpLogin(user, password, host, port);
      if (s.controlSocket.IsOpen() && ++retries[g_walk.currentDir] <= kDirectoryRetries) queue.Push(g_walk.currentDir);
    }
  }
  if (end == FtpWalkEnd::kFinished && (s.failed || budget.Stopping()))
    end = budget.Stopping() ? FtpWalkEnd::kStopped : FtpWalkEnd::kPeerFailed;
  if (end == FtpWalkEnd::kPeerFailed && budget.Stopping()) end = FtpWalkEnd::kStopped;
  if (end == FtpWalkEnd::kFinished && (files.Full() || files.RecordLimitReached())) {
    FtpLog("%s", budget.LimitLine(files).c_str());  // a file refused in the last listing names its limit
    end = FtpWalkEnd::kLimit;
  }
  g_walk.budget = nullptr;
  return end;
}

bool FtpIndexSite(ConsoleSink* service, const char* dataDirectory, const char* machineName, const char* user,
                  const char* password, const char* host, int port, const MvWalkLimits& limits) {
  FtpSessionRecord& s = FtpSession();
  s.configuredPort = static_cast<uint32_t>(port);
  s.failed = false;
  SetFtpLogTarget(service);
  // Without a usable machine name there is no file to write to.
  char logPath[kPathSize];
  if (!BuildIndexFilePath(logPath, sizeof logPath, dataDirectory, machineName, kMachineNameFieldSize, kFtpLogExtension)) {
    SetFtpLogTarget(nullptr);
    return false;
  }
  const mvplat::UniqueFile log = mvplat::OpenFile(logPath, "w");
  SetFtpLogFile(log.get());
  // Every wait of the client also ends once the service is asked to stop.
  mvplat::SetThreadWaitStop(limits.stopRequested);

  // The listing and the queue's overflow stay in temp/index with the index files.
  const std::string indexDirectory = DataFilePath(dataDirectory, kIndexDirectory);
  bool haveListingFile =
      mvplat::FormatInto(g_walk.listingPath, sizeof g_walk.listingPath, "%s/DIRXXXXXX", indexDirectory.c_str());
  if (haveListingFile) {
    haveListingFile = mvplat::UniqueFd(mkstemp(g_walk.listingPath)).IsOpen();
  }
  if (!haveListingFile) g_walk.listingPath[0] = '\0';

  auto finish = [&](bool result) {
    if (haveListingFile) unlink(g_walk.listingPath);
    // Whatever path ended the site, none of its sockets stays open.
    s.controlSocket.Close();
    s.listenSocket.Close();
    s.dataSocket.Close();
    SetFtpLogFile(nullptr);
    SetFtpLogTarget(nullptr);
    mvplat::SetThreadWaitStop(nullptr);
    s.failed = false;
    return result;
  };

  FtpLog("%s", kRule);
  if (FtpLogin(user, password, host, port) == -1) return finish(false);

  MvIndexFilePair files;
  if (!files.Open(dataDirectory, machineName, kMachineNameFieldSize)) {
    FtpCommandF(s.controlSocket.Get(), "QUIT");
    s.controlSocket.Close();
    return finish(false);
  }
  files.SetMaxRecords(limits.maxRecords);
  MvDirQueue& queue = FtpDirQueue();
  queue.SetSpillDirectory(indexDirectory);
  g_walk.files = &files;
  MvWalkBudget budget(limits);
  FtpPrintDir(s.controlSocket.Get());
  queue.Push("/");
  const FtpWalkEnd end = FtpWalk(user, password, host, port, budget);
  queue.RemoveAll();
  // A peer that broke the bounds, or a stop, gets no QUIT: its answer would only cost more waiting.
  if (end == FtpWalkEnd::kFinished || end == FtpWalkEnd::kLimit) FtpCommandF(s.controlSocket.Get(), "QUIT");
  s.controlSocket.Close();
  g_walk.files = nullptr;
  if (end == FtpWalkEnd::kStopped || end == FtpWalkEnd::kPeerFailed) {
    // A walk cut short must not pass for a complete index.
    files.Abandon();
    FtpLog(end == FtpWalkEnd::kStopped ? "Indexing stopped, the unfinished index files are deleted\n"
                                       : "The site broke off the walk, the unfinished index files are deleted\n");
    return finish(false);
  }
  files.Finish();
  FtpLog("%s", kRule);
  return finish(true);
}
