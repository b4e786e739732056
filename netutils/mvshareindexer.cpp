#include "netutils/mvshareindexer.h"

#include <cstdio>
#include <cstring>

#include "netutils/mvdirqueue.h"
#include "netutils/mvftpindexer.h"
#include "netutils/mvindexfiles.h"
#include "netutils/mvindexpath.h"
#include "netutils/mvnupinger/mvnupinger.h"
#include "platform/clock.h"
#include "platform/shutdown_wait.h"
#include "platform/text.h"

namespace {

void PrintLine(ConsoleSink& console, const char* format, const char* text) {
  char line[1024];
  (void)mvplat::FormatInto(line, sizeof line, format, text);
  console.Print(line);
}

bool Echo(const char* address) {
  const MvShareIndexSettings& settings = ShareIndexSettings();
  if (settings.echo) return settings.echo(address);
  MvNuPinger pinger;
  return pinger.EchoByAddress(address);
}

std::unique_ptr<mvplat::SmbSession> NewSession() {
  const MvShareIndexSettings& settings = ShareIndexSettings();
  const uint16_t port = settings.smbPort != 0 ? settings.smbPort : mvplat::SmbPortFromEnvironment();
  if (settings.newSession) return settings.newSession(port, settings.smbTimeoutMs);
  return mvplat::NewSmbSession(port, settings.smbTimeoutMs);
}

// Queues a directory path and echoes it; a path too long for a queue entry is skipped whole.
void QueueDirectory(ConsoleSink& console, MvDirQueue& queue, const char* path, bool formed) {
  if (formed && queue.Push(path)) {
    PrintLine(console, "  &g&(dir)&0& %s\n", path);
    return;
  }
  PrintLine(console, "  &g&(path too long, skipped)&0& %s\n", path);
}

MvCrawlResult IndexAsFtpSite(ConsoleSink& console, const char* machineName, const char* address,
                             const char* dataDirectory, int32_t started) {
  char user[kFtpSiteFieldSize] = {};
  char password[kFtpSiteFieldSize] = {};
  char host[kFtpSiteFieldSize] = {};
  int port = 0;
  if (!FindFtpSite(dataDirectory, address, user, password, host, &port)) {
    PrintLine(console, "&R&\\\\%s: FTP Site not found\n", machineName);
    return {};
  }
  PrintLine(console, "&b&\\\\%s: Indexing as FTP Site\n", machineName);
  if (!FtpIndexSite(&console, dataDirectory, machineName, user, password, host, port)) return {};
  return {true, true, started};
}

// Queues every share of the server as "\\SERVER\share\". False when the enumeration failed.
bool QueueShares(ConsoleSink& console, mvplat::SmbSession& session, MvDirQueue& queue, const char* server) {
  for (;;) {
    char share[256] = {};
    const uint32_t result = session.NextShare(share, sizeof share);
    if (result == mvplat::SMBR_NO_MORE_ITEMS) return true;
    if (result == mvplat::SMBR_MORE_DATA) continue;
    if (result != mvplat::SMBR_OK) return false;
    char path[512];
    const bool formed = mvplat::FormatInto(path, sizeof path, "%s\\%s\\", server, share);
    QueueDirectory(console, queue, path, formed);
  }
}

// Lists one queued directory into the index files and queues its subdirectories. Hidden names
// (beginning with '.') are skipped, and so are file names the name file could not hold ('<', '>')
// and directory names that would address another directory ('\\', '/'); servers that follow the
// protocol never send them.
void WalkDirectory(ConsoleSink& console, mvplat::SmbSession& session, MvDirQueue& queue, MvIndexFilePair& files,
                   const char* dir, size_t serverLength) {
  // The session addresses directories below the server: "share\dir\".
  if (!session.OpenDirectory(dir + serverLength + 1)) return;
  const uint32_t offset = files.AddDirectory(dir);
  mvplat::SmbDirEntry entry{};
  while (session.NextEntry(&entry)) {
    const char* name = entry.name;
    if (name[0] == '\0' || name[0] == '.') continue;
    if (entry.isDirectory) {
      if (std::strpbrk(name, "\\/") != nullptr) continue;  // would address another directory
      char path[1024];
      const bool formed = mvplat::FormatInto(path, sizeof path, "%s%s\\", dir, name);
      QueueDirectory(console, queue, path, formed);
    } else if (std::strpbrk(name, "<>") == nullptr) {
      files.AddName(name, offset, static_cast<uint32_t>(entry.size));
    }
  }
  session.CloseDirectory();
}

}  // namespace

MvShareIndexSettings& ShareIndexSettings() {
  static MvShareIndexSettings settings;
  return settings;
}

const char* GuestConnectionLine(uint32_t result) {
  switch (result) {
    case 0: return "  &g&Guest Connection Accepted\n";
    case 5: return "  &g&ERROR_ACCESS_DENIED\n";
    case 66: return "  &g&ERROR_BAD_DEVICE\n";
    case 67: return "  &g&ERROR_BAD_NET_NAME\n";
    case 85: return "  &g&ERROR_ALREADY_ASSIGNED\n";
    case 86: return "  &g&ERROR_INVALID_PASSWORD\n";
    case 87: return "  &g&ERROR_INVALID_PARAMETER\n";
    case 234: return "  &g&ERROR_MORE_DATA\n";
    case 259: return "  &g&ERROR_NO_MORE_ITEMS\n";
    case 487: return "  &g&ERROR_INVALID_ADDRESS\n";
    case 1203: return "  &g&ERROR_NO_NET_OR_BAD_PATH\n";
    case 1204: return "  &g&ERROR_BAD_PROVIDER\n";
    case 1208: return "  &g&ERROR_EXTENDED_ERROR\n";
    case 1222: return "  &g&ERROR_NO_NETWORK\n";
    case 1223: return "  &g&ERROR_CANCELLED\n";
    default: return "  &g&Couldn't Login as Guest\n";
  }
}

MvCrawlResult CrawlMachine(ConsoleSink& console, const char* address, const char* machineName, int32_t scanFlag,
                           const char* dataDirectory, const MvOnlineTest& online) {
  const int32_t started = mvplat::NowSeconds();
  if (!(online ? online(address) : Echo(address))) {
    PrintLine(console, "&g&\\\\%s: Machine Offline\n", machineName);
    return {};
  }
  if (scanFlag == 2) return IndexAsFtpSite(console, machineName, address, dataDirectory, started);

  char server[kMachineNameFieldSize + 2];
  (void)mvplat::FormatInto(server, sizeof server, "\\\\%s", machineName);
  PrintLine(console, "&b&%s: \n", server);

  std::unique_ptr<mvplat::SmbSession> session = NewSession();
  const uint32_t connected = session->ConnectGuest(address);
  console.Print(GuestConnectionLine(connected));
  if (connected != 0) return {};
  if (!session->OpenShareEnum()) return {true, false, 0};  // nothing is written and LastIndexed stays

  const MvCrawlResult failed{false, true, started};
  MvIndexFilePair files;
  if (!files.Open(dataDirectory, machineName, kMachineNameFieldSize)) {
    PrintLine(console, "  &g&Index files cannot be created: %s\n", files.OpenFailure());
    session->CloseShareEnum();
    return failed;
  }

  MvDirQueue queue;
  if (!QueueShares(console, *session, queue, server)) {
    queue.RemoveAll();
    files.Abandon();
    session->CloseShareEnum();
    return failed;
  }
  session->CloseShareEnum();

  const size_t serverLength = std::strlen(server);
  char dir[kDirQueueEntrySize];
  while (!queue.IsEmpty()) {
    // Shut-down waits for this thread: a long walk gives up and leaves no half-written pair.
    if (mvplat::ShutdownInProgress()) {
      queue.RemoveAll();
      files.Abandon();
      return failed;
    }
    queue.Pop(dir);
    WalkDirectory(console, *session, queue, files, dir, serverLength);
  }
  files.Finish();
  return {true, true, started};
}
