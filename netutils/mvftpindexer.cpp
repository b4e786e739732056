// FTP site indexing: log on, walk the tree breadth-first with CWD and LIST, and write the machine's
// index files from the listings.
#include "netutils/mvftpindexer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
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
// How long past the walking time (IndexMaxSeconds) a wait may still go on.
constexpr int kWalkWaitGraceMs = 1000;

// The walk of one logged-on site: its session, its queue of directories still to visit, the index
// files it writes and the directory being listed.
class FtpSiteWalk {
 public:
  FtpSiteWalk(FtpSession& session, MvIndexFilePair& files, MvWalkBudget& budget, const char* listingPath)
      : session_(session), files_(files), budget_(budget), listingPath_(listingPath),
        queue_(budget.Limits().dirQueueInMemory) {}

  MvDirQueue& Queue() { return queue_; }
  // Pops each queued directory, writes its directory entry, changes into it and lists it; a
  // transient failure reconnects (with the same account) and retries the directory at the end of
  // the queue, a few times at most. Stops and limits are honoured between directories and while a
  // listing is read.
  FtpWalkEnd Walk(const char* user, const char* password, const char* host);

 private:
  // Runs the listing command into the temporary listing file and takes its lines: subdirectories
  // (names not beginning with '.') are queued, files recorded in the name file. The transfer's
  // result.
  FtpReply ListDirectory(const char* command);
  // Auto mode, after the first listing whose active data connection did not come (a firewall or
  // NAT in front of the console): the control connection is out of step, so a new one lists the
  // directory again, and the rest of the site, in passive mode.
  void ListAgainInPassiveMode(const char* user, const char* password, const char* host);
  // Whether the session failed at the listing's byte bound or the walk's time (inside a wait); if so,
  // the line naming the limit, once.
  bool LimitCut();

  FtpSession& session_;
  MvIndexFilePair& files_;
  MvWalkBudget& budget_;
  const char* listingPath_;
  MvDirQueue queue_;
  char currentDir_[kDirQueueEntrySize] = {};
  uint32_t currentDirOffset_ = 0;
  bool limitLogged_ = false;
};

// A path built from the site's names, as its lines show it: control characters as \xNN and
// ampersands doubled, so a name can never break, forge or colour a line of the panel or of the
// site's log file.
std::string Shown(const char* path) { return mvplat::EscapeForMarkup(path); }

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
    if (name[0] == '.' || !IsWalkableFtpDirectoryName(name)) return true;
    std::string path;
    // A path too long for the queue is not visited (it is never cut into another path).
    if (!FormatChildPath(path, currentDir, name, '/')) log.Log(kPathTooLongLine, Shown(path.c_str()).c_str());
    else if (!queue.Push(path.c_str())) log.Log("  &g&(queue full, skipped)&0& %s\n", Shown(path.c_str()).c_str());
    return true;
  }
  if (!IsStorableFileName(name)) return true;  // the name file has no escape for its separators
  return files.AddName(name, dirOffset, static_cast<uint32_t>(ListingSize(line)));
}

FtpReply FtpSiteWalk::ListDirectory(const char* command) {
  const FtpReply result = session_.Transfer(session_.controlSocket.Get(), command, listingPath_, listingPath_, 'A');
  if (result != kFtpCompleted) return result;
  const mvplat::UniqueFile listing = mvplat::OpenRegularFile(listingPath_, "r");
  if (listing == nullptr) return result;
  FtpListingTaker taker{queue_, files_, currentDir_, currentDirOffset_, &budget_, session_.log};
  taker.TakeAll(listing.get());
  return result;
}

void FtpSiteWalk::ListAgainInPassiveMode(const char* user, const char* password, const char* host) {
  FtpSession& s = session_;
  s.dataConnectionMissed = false;
  s.passive = true;
  s.log.Log("  &g&No data connection came in active mode: the site is listed in passive mode from here on\n");
  s.controlSocket.Close();
  // The old connection's silence (a reply that did not come) is not the new one's; a stop or a
  // limit still ends the walk.
  if (budget_.Stopping() || s.walkTimeUp || s.listingTooLong) return;
  s.failed = false;
  if (s.Login(user, password, host) == -1) return;
  // A directory that cannot be listed again was not listed at all.
  if (s.ChangeDir(s.controlSocket.Get(), currentDir_) == kFtpCompleted) ListDirectory("LIST");
  else s.transferBroken = true;
}

bool FtpSiteWalk::LimitCut() {
  FtpSession& s = session_;
  if (!s.listingTooLong && !s.walkTimeUp) return false;
  if (!limitLogged_) {
    if (s.listingTooLong)
      s.log.Log("  &R&The listing of %s passed FtpMaxListingBytes (%llu bytes): the walk ends, the previous index "
                "files are kept\n",
                Shown(currentDir_).c_str(), static_cast<unsigned long long>(s.maxListingBytes));
    else
      s.log.Log("  &R&The walk of %s passed IndexMaxSeconds (%u seconds): the walk ends, the previous index files are "
                "kept\n",
                Shown(currentDir_).c_str(), budget_.Limits().maxSeconds);
  }
  limitLogged_ = true;
  return true;
}

FtpWalkEnd FtpSiteWalk::Walk(const char* user, const char* password, const char* host) {
  FtpSession& s = session_;
  std::unordered_map<std::string, int> retries;
  FtpWalkEnd end = FtpWalkEnd::kFinished;
  while (!queue_.IsEmpty()) {
    if (budget_.Stopping()) {
      end = FtpWalkEnd::kStopped;
      break;
    }
    if (s.failed) {
      end = LimitCut() ? FtpWalkEnd::kLimitCut : FtpWalkEnd::kPeerFailed;
      break;
    }
    const std::string limit = budget_.LimitLine(files_);
    if (!limit.empty()) {
      s.log.Log("%s", limit.c_str());
      end = FtpWalkEnd::kLimit;
      break;
    }
    queue_.Pop(currentDir_);
    if (!files_.AddDirectory(currentDir_, &currentDirOffset_)) continue;  // full: the limit ends it
    s.log.Log("   %s\n", Shown(currentDir_).c_str());
    const FtpReply result = s.ChangeDir(s.controlSocket.Get(), currentDir_);
    if (s.failed) continue;
    if (result == kFtpReadFailed && !budget_.Stopping()) {
      // The control connection closed: the directories left cannot be walked.
      s.log.Log("The connection to the site was lost, the previous index files are kept\n");
      end = FtpWalkEnd::kListingBroken;
      break;
    }
    if (result == kFtpCompleted) {
      ListDirectory("LIST");
      if (s.dataConnectionMissed) ListAgainInPassiveMode(user, password, host);
      if (!s.controlSocket.IsOpen() && !s.failed && !budget_.Stopping()) {
        s.log.Log("The connection to the site was lost, the previous index files are kept\n");
        end = FtpWalkEnd::kListingBroken;
        break;
      }
      // A listing the server announced but did not deliver whole is not the directory's: the walk
      // is not complete.
      if (s.transferBroken && !s.failed && !budget_.Stopping()) {
        s.log.Log("The listing of %s was not received whole, the previous index files are kept\n",
                  Shown(currentDir_).c_str());
        end = FtpWalkEnd::kListingBroken;
        break;
      }
    } else if (result == kFtpTransient) {
      s.log.Log("* Attempting Reconnet...\n");
      s.controlSocket.Close();
      (void)s.Login(user, password, host);
      if (!s.controlSocket.IsOpen()) {
        // Without a connection the rest of the site cannot be walked.
        end = s.failed || budget_.Stopping() ? FtpWalkEnd::kPeerFailed : FtpWalkEnd::kListingBroken;
        if (end == FtpWalkEnd::kListingBroken)
          s.log.Log("The connection to the site was lost, the previous index files are kept\n");
        break;
      }
      if (++retries[currentDir_] <= kDirectoryRetries) queue_.Push(currentDir_);
    }
  }
  if (end == FtpWalkEnd::kFinished && (s.failed || budget_.Stopping()))
    end = budget_.Stopping() ? FtpWalkEnd::kStopped : LimitCut() ? FtpWalkEnd::kLimitCut : FtpWalkEnd::kPeerFailed;
  if (end == FtpWalkEnd::kPeerFailed && !budget_.Stopping() && LimitCut()) end = FtpWalkEnd::kLimitCut;
  if ((end == FtpWalkEnd::kPeerFailed || end == FtpWalkEnd::kListingBroken) && budget_.Stopping())
    end = FtpWalkEnd::kStopped;
  if (end == FtpWalkEnd::kFinished && (files_.Full() || files_.RecordLimitReached())) {
    s.log.Log("%s", budget_.LimitLine(files_).c_str());  // a file refused in the last listing names its limit
    end = FtpWalkEnd::kLimit;
  }
  return end;
}

FtpTimeLimits& FtpSiteTimeLimits() {
  static FtpTimeLimits limits;
  return limits;
}

bool FtpIndexSite(ConsoleSink* service, const char* dataDirectory, const char* machineName, const char* user,
                  const char* password, const char* host, int port, const MvWalkLimits& limits, MvFtpMode mode) {
  FtpSession s(FtpSiteTimeLimits());
  s.configuredPort = static_cast<uint32_t>(port);
  s.mode = mode;
  s.passive = mode == MvFtpMode::Passive;
  s.log.SetConsole(service);
  // Without a usable machine name there is no file to write to.
  char logPath[kPathSize];
  if (!BuildIndexFilePath(logPath, sizeof logPath, dataDirectory, machineName, kMachineNameFieldSize, kFtpLogExtension))
    return false;
  // The log goes only to a regular file: a named pipe under its name must not hold the walk.
  mvplat::UniqueFile log;
  if (mvplat::UniqueFd fd(mvplat::OpenRegularFdToWrite(logPath, O_WRONLY | O_CREAT | O_TRUNC, 0666)); fd.IsOpen()) {
    log.reset(fdopen(fd.Get(), "w"));
    if (log != nullptr) (void)fd.Release();
  }
  s.log.SetFile(log.get());
  // Every wait of the client also ends once the service is asked to stop.
  mvplat::SetThreadWaitStop(limits.stopRequested);

  // The listing and the queue's overflow stay in temp/index with the index files.
  const std::string indexDirectory = DataFilePath(dataDirectory, kIndexDirectory);
  char listingPath[kPathSize] = {};
  bool haveListingFile = mvplat::FormatInto(listingPath, sizeof listingPath, "%s/DIRXXXXXX", indexDirectory.c_str());
  if (haveListingFile) haveListingFile = mvplat::UniqueFd(mkstemp(listingPath)).IsOpen();
  if (!haveListingFile) listingPath[0] = '\0';

  auto finish = [&](bool result) {
    if (haveListingFile) unlink(listingPath);
    // Whatever path ended the site, none of its sockets stays open.
    s.controlSocket.Close();
    s.listenSocket.Close();
    s.dataSocket.Close();
    s.log.SetFile(nullptr);
    mvplat::SetThreadWaitStop(nullptr);
    return result;
  };

  s.log.Log("%s", kRule);
  if (s.Login(user, password, host) == -1) return finish(false);

  MvIndexFilePair files;
  if (!files.Open(dataDirectory, machineName, kMachineNameFieldSize)) {
    s.CommandF(s.controlSocket.Get(), "QUIT");
    s.controlSocket.Close();
    return finish(false);
  }
  files.SetMaxRecords(limits.maxRecords);
  MvWalkBudget budget(limits);
  s.maxListingBytes = limits.ftpMaxListingBytes;
  // A wait may outlast the walking time a little, so that a walk whose time runs out between two
  // directories still ends as a valid index; a peer that holds one wait past that cuts the walk short.
  s.walkDeadline = budget.Deadline() + std::chrono::milliseconds(kWalkWaitGraceMs);
  FtpSiteWalk walk(s, files, budget, listingPath);
  walk.Queue().SetSpillDirectory(indexDirectory);
  s.PrintDir(s.controlSocket.Get());
  walk.Queue().Push("/");
  const FtpWalkEnd end = walk.Walk(user, password, host);
  walk.Queue().RemoveAll();
  // A peer that broke the bounds, or a stop, gets no QUIT: its answer would only cost more waiting.
  if (end == FtpWalkEnd::kFinished || end == FtpWalkEnd::kLimit) s.CommandF(s.controlSocket.Get(), "QUIT");
  s.controlSocket.Close();
  if (end != FtpWalkEnd::kFinished && end != FtpWalkEnd::kLimit) {
    // A walk cut short must not pass for a complete index: the previous pair stays.
    files.Abandon();
    if (end == FtpWalkEnd::kStopped) s.log.Log("Indexing stopped, the previous index files are kept\n");
    else if (end == FtpWalkEnd::kPeerFailed) s.log.Log("The site broke off the walk, the previous index files are kept\n");
    return finish(false);
  }
  if (!files.Finish()) {
    s.log.Log("Index files cannot be written: %s, the previous index files are kept\n", files.FinishFailure());
    return finish(false);
  }
  s.log.Log("%s", kRule);
  return finish(true);
}
