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
#include "platform/file_handle.h"
#include "platform/text.h"

namespace {

constexpr const char* kRule = "-------------------------------------------------------\n";
// A directory whose change is answered with a transient failure is reconnected for and retried at
// most this many times.
constexpr int kDirectoryRetries = 3;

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
};
FtpWalkState g_walk;

bool IsListingEntry(char first) { return first == 'd' || first == 'f' || first == '-'; }

// One listing line, already cut at its first CR: a subdirectory is queued, a file recorded.
void TakeListingLine(const char* line, void*) {
  if (!IsListingEntry(line[0])) return;
  const char* name = ListingName(line);
  if (name[0] == '\0') return;
  if (ListingIsDirectory(line)) {
    if (name[0] == '.') return;
    char path[kDirQueueEntrySize];
    // A path too long for the queue is not visited (it is never cut into another path).
    if (mvplat::FormatInto(path, sizeof path, "%s%s/", g_walk.currentDir, name)) FtpDirQueue().Push(path);
    return;
  }
  // The name file has no escape for its separators.
  if (std::strpbrk(name, "<>") != nullptr) return;
  g_walk.files->AddName(name, g_walk.currentDirOffset, static_cast<uint32_t>(ListingSize(line)));
}

}  // namespace

int FtpListDirectory(int controlSocket, const char* command) {
  const int result = FtpTransfer(controlSocket, command, g_walk.listingPath, g_walk.listingPath, 'A');
  if (result != 2) return result;
  const mvplat::UniqueFile listing = mvplat::OpenFile(g_walk.listingPath, "r");
  if (listing == nullptr) return result;
  ReadListingLines(listing.get(), TakeListingLine, nullptr);
  return result;
}

void FtpWalk(const char* user, const char* password, const char* host, int port) {
  FtpSessionRecord& s = FtpSession();
  MvDirQueue& queue = FtpDirQueue();
  std::unordered_map<std::string, int> retries;
  while (!queue.IsEmpty()) {
    queue.Pop(g_walk.currentDir);
    g_walk.currentDirOffset = g_walk.files->AddDirectory(g_walk.currentDir);
    FtpLog("   %s\n", g_walk.currentDir);
    const int result = FtpChangeDir(s.controlSocket.Get(), g_walk.currentDir);
    if (result == 2) {
      FtpListDirectory(s.controlSocket.Get(), "LIST");
    } else if (result == 4) {
      FtpLog("* Attempting Reconnet...\n");
      s.controlSocket.Close();
      (void)FtpLogin(user, password, host, port);
      if (s.controlSocket.IsOpen() && ++retries[g_walk.currentDir] <= kDirectoryRetries) queue.Push(g_walk.currentDir);
    }
  }
}

bool FtpIndexSite(ConsoleSink* service, const char* dataDirectory, const char* machineName, const char* user,
                  const char* password, const char* host, int port) {
  FtpSessionRecord& s = FtpSession();
  s.configuredPort = static_cast<uint32_t>(port);
  SetFtpLogTarget(service);
  // Without a usable machine name there is no file to write to.
  char logPath[kPathSize];
  if (!BuildIndexFilePath(logPath, sizeof logPath, dataDirectory, machineName, kMachineNameFieldSize, ".log")) {
    SetFtpLogTarget(nullptr);
    return false;
  }
  const mvplat::UniqueFile log = mvplat::OpenFile(logPath, "w");
  SetFtpLogFile(log.get());

  bool haveListingFile = mvplat::FormatInto(g_walk.listingPath, sizeof g_walk.listingPath, "%s/DIRXXXXXX", dataDirectory);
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
  g_walk.files = &files;
  FtpPrintDir(s.controlSocket.Get());
  FtpDirQueue().Push("/");
  FtpWalk(user, password, host, port);
  FtpCommandF(s.controlSocket.Get(), "QUIT");
  s.controlSocket.Close();
  files.Finish();
  g_walk.files = nullptr;
  FtpLog("%s", kRule);
  return finish(true);
}
