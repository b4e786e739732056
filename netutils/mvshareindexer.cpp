#include "netutils/mvshareindexer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "netutils/mvdirids.h"
#include "netutils/mvdirqueue.h"
#include "netutils/mvftpindexer.h"
#include "netutils/mvindexfiles.h"
#include "netutils/mvindexpath.h"
#include "netutils/mvnupinger/mvnupinger.h"
#include "netutils/mvsmblogins.h"
#include "netutils/mvwalknames.h"
#include "platform/clock.h"
#include "platform/text.h"

static_assert(kDefaultDirQueueInMemory == kDirQueueInMemoryEntries);

namespace {

// Every text put into a line here came from the server (or is built from its names): its control
// characters are shown as \xNN and its ampersands doubled, so a name can never break, forge or
// colour a line of the panel or its log.
void PrintLine(ConsoleSink& console, const char* format, const char* text) {
  char line[1024];
  (void)mvplat::FormatInto(line, sizeof line, format, mvplat::EscapeForMarkup(text).c_str());
  console.Print(line);
}

std::unique_ptr<mvplat::SmbSession> NewSession(const MvProtocolSettings& protocols) {
  const MvShareIndexSettings& settings = ShareIndexSettings();
  const uint16_t port = settings.smbPort != 0 ? settings.smbPort : mvplat::SmbPortFromEnvironment();
  mvplat::SmbOptions options;
  options.minProtocol = protocols.smbMinProtocol;
  options.maxProtocol = protocols.smbMaxProtocol;
  if (settings.newSession) return settings.newSession(port, settings.smbTimeoutMs);
  return mvplat::NewSmbSession(port, settings.smbTimeoutMs, options);
}

// After the guest's logon was refused: a session logged in with the machine's entry of the login
// list, or none (the list has no entry, cannot be used, or the login failed too; the console says
// which, never with the password). result receives the login's result.
std::unique_ptr<mvplat::SmbSession> ConnectWithListedLogin(ConsoleSink& console, const char* address,
                                                           const char* machineName, const char* dataDirectory,
                                                           const MvProtocolSettings& protocols, uint32_t* result) {
  MvSmbLogin login;
  std::string problem;
  const MvSmbLoginLookup found = FindSmbLogin(dataDirectory, address, machineName, &login, &problem);
  if (found == MvSmbLoginLookup::NotListed) return nullptr;
  if (found != MvSmbLoginLookup::Found) {
    PrintLine(console, "  &R&%s\n", problem.c_str());
    return nullptr;
  }
  std::unique_ptr<mvplat::SmbSession> session = NewSession(protocols);
  mvplat::SmbLogin account;
  account.domain = login.domain;
  account.user = login.user;
  account.password = login.password;
  *result = session->ConnectWithLogin(address, account);
  const std::string who = login.Who();
  login.Wipe();  // the session keeps its own copy
  if (*result == mvplat::SMBR_OK) {
    PrintLine(console, "  &g&Connected as %s (data\\SmbLogins.txt)\n", who.c_str());
    return session;
  }
  const char* name = mvplat::SmbResultName(*result);
  char line[512];
  if (name != nullptr) {
    (void)mvplat::FormatInto(line, sizeof line, "  &g&Couldn't Login as %s: %s\n", who.c_str(), name);
  } else {
    (void)mvplat::FormatInto(line, sizeof line, "  &g&Couldn't Login as %s: error %u\n", who.c_str(),
                             static_cast<unsigned>(*result));
  }
  console.Print(line);
  return nullptr;
}

// After a guest connection that failed without a refused logon: when the operator left the dialects
// to the library and the server answers only in SMB1, says how to reach it.
// Only a server that dropped the connection at once is asked again (a hung one would cost its time
// limit twice).
void ExplainDialect(ConsoleSink& console, const mvplat::SmbSession& session, const char* address,
                    const MvProtocolSettings& protocols) {
  if (protocols.smbMinProtocol[0] != '\0' || protocols.smbMaxProtocol[0] != '\0') return;
  if (!session.DroppedAtConnect()) return;
  MvProtocolSettings smb1;
  std::strcpy(smb1.smbMinProtocol, "NT1");
  std::strcpy(smb1.smbMaxProtocol, "NT1");
  std::unique_ptr<mvplat::SmbSession> probe = NewSession(smb1);
  const uint32_t old = probe->ConnectGuest(address);
  if (old == mvplat::SMBR_OK || mvplat::IsLogonRefused(old))
    console.Print("  &R&The machine speaks only SMB1 (NT1), which the console does not offer by default: "
                  "set SmbMinProtocol=NT1 in moravel.ini to index it\n");
}

// Queues a directory path and echoes it. A path too long for a queue entry is skipped whole.
void QueueDirectory(ConsoleSink& console, MvDirQueue& queue, const std::string& path, bool fits) {
  if (!fits) {
    PrintLine(console, kPathTooLongLine, path.c_str());
  } else if (!queue.Push(path.c_str())) {
    PrintLine(console, "  &g&(queue full, skipped)&0& %s\n", path.c_str());
  } else {
    PrintLine(console, "  &g&(dir)&0& %s\n", path.c_str());
  }
}

MvCrawlResult IndexAsFtpSite(ConsoleSink& console, const char* machineName, const char* address,
                             const char* dataDirectory, int32_t started, const MvWalkLimits& limits,
                             MvFtpMode ftpMode) {
  char user[kFtpSiteFieldSize] = {};
  char password[kFtpSiteFieldSize] = {};
  char host[kFtpSiteFieldSize] = {};
  int port = 0;
  if (!FindFtpSite(dataDirectory, address, user, password, host, &port)) {
    PrintLine(console, "&R&\\\\%s: FTP Site not found\n", machineName);
    return {};
  }
  PrintLine(console, "&b&\\\\%s: Indexing as FTP Site\n", machineName);
  if (!FtpIndexSite(&console, dataDirectory, machineName, user, password, host, port, limits, ftpMode)) {
    // A site walk cut short by a stop says nothing about the site: nothing expires for it.
    return {.indexed = MvWalkBudget(limits).Stopping(), .reached = false};
  }
  return {.indexed = true, .reached = true, .startedAt = started};
}

// Queues every share of the server as "\\SERVER\share\". False when the enumeration failed.
bool QueueShares(ConsoleSink& console, mvplat::SmbSession& session, MvDirQueue& queue, const char* server) {
  const std::string root = std::string(server) + "\\";
  std::string path;
  for (;;) {
    char share[256] = {};
    const uint32_t result = session.NextShare(share, sizeof share);
    if (result == mvplat::SMBR_NO_MORE_ITEMS) return true;
    if (result == mvplat::SMBR_MORE_DATA) continue;
    if (result != mvplat::SMBR_OK) return false;
    const bool fits = FormatChildPath(path, root.c_str(), share, '\\') && IsWalkableDirectoryName(share);
    QueueDirectory(console, queue, path, fits);
  }
}

// The walk of one machine's shares: the queue, the index files, and the file ids of the
// directories met so far in each share, to find directories reached again through links.
struct ShareWalk {
  ConsoleSink& console;
  mvplat::SmbSession& session;
  MvDirQueue& queue;
  MvIndexFilePair& files;
  MvWalkBudget& budget;
  size_t serverLength;  // "\\SERVER"
  std::map<std::string, MvDirectoryIds> idsByShare;
};

// How the listing of one directory ended.
enum class ListingEnd { kListed, kStopped, kLimit };

// Lists one queued directory into the index files and queues its subdirectories. Hidden names
// (beginning with '.') are skipped, and so are names that cannot be stored (netutils/mvwalknames.h).
// A subdirectory whose file id was met before in the same share is a loop (or a second way into the
// same tree): it gets its directory entry but is not listed again. Only where the server gives no id
// (or the set of ids is full) does the depth bound end a loop: a deep tree with ids is walked whole.
ListingEnd WalkDirectory(ShareWalk& walk, const char* dir) {
  // The session addresses directories below the server: "share\dir\".
  const char* below = dir + walk.serverLength + 1;
  const char* shareEnd = std::strchr(below, '\\');
  if (shareEnd == nullptr) return ListingEnd::kListed;
  int depth = 0;
  for (const char* p = shareEnd + 1; *p != '\0'; ++p) depth += *p == '\\';
  MvDirectoryIds& ids = walk.idsByShare[std::string(below, static_cast<size_t>(shareEnd - below))];

  if (!walk.session.OpenDirectory(below)) {
    // A listing the server refuses or fails (Samba fails a whole listing over one name with '\')
    // is named with the server's reason; the walk goes on with the next directory. A session whose
    // server stopped answering fails every later listing at once: its first failure was named.
    const int error = errno;
    if (error != ECONNABORTED) {
      const std::string line = std::string("  &g&(listing failed: ") + std::strerror(error != 0 ? error : EIO) +
                               ")&0& %s\n";
      PrintLine(walk.console, line.c_str(), dir);
    }
    return ListingEnd::kListed;
  }
  uint32_t offset = 0;
  if (!walk.files.AddDirectory(dir, &offset)) {
    walk.session.CloseDirectory();
    return ListingEnd::kLimit;
  }
  ListingEnd end = ListingEnd::kListed;
  mvplat::SmbDirEntry entry{};
  std::string path;
  for (uint32_t seen = 1; walk.session.NextEntry(&entry); ++seen) {
    // A stop is looked at for every entry (a subdirectory's entry may cost a round trip to a slow
    // server), the limits now and then; either cuts the walk short, as between two directories.
    if (walk.budget.Stopping()) {
      end = ListingEnd::kStopped;
      break;
    }
    if (seen % 4096 == 0) {
      if (!walk.budget.LimitLine(walk.files).empty()) {
        end = ListingEnd::kLimit;
        break;
      }
    }
    const char* name = entry.name;
    if (std::strcmp(name, ".") == 0 && depth == 0) ids.Insert(entry.fileId);  // the share's root itself
    if (name[0] == '\0' || name[0] == '.') continue;
    if (!entry.isDirectory) {
      if (IsStorableFileName(name) && !walk.files.AddName(name, offset, static_cast<uint32_t>(entry.size))) {
        end = ListingEnd::kLimit;
        break;
      }
      continue;
    }
    if (!IsWalkableDirectoryName(name)) continue;  // would address another directory
    const bool fits = FormatChildPath(path, dir, name, '\\');
    const bool withoutIds = entry.fileId == 0 || ids.Count() >= MvDirectoryIds::kMaxIds;
    if (fits && withoutIds && depth + 1 > walk.budget.Limits().maxDepth) {
      PrintLine(walk.console, "  &g&(too deep, skipped)&0& %s\n", path.c_str());
    } else if (fits && !ids.Insert(entry.fileId)) {
      uint32_t loopOffset = 0;
      if (!walk.files.AddDirectory(path.c_str(), &loopOffset)) {
        end = ListingEnd::kLimit;
        break;
      }
      PrintLine(walk.console, "  &g&(directory loop, skipped)&0& %s\n", path.c_str());
    } else {
      QueueDirectory(walk.console, walk.queue, path, fits);
    }
  }
  walk.session.CloseDirectory();
  return end;
}

}  // namespace

MvShareIndexSettings& ShareIndexSettings() {
  static MvShareIndexSettings settings;
  return settings;
}

bool EchoMachine(const char* address) {
  const MvShareIndexSettings& settings = ShareIndexSettings();
  if (settings.echo) return settings.echo(address);
  MvNuPinger pinger;
  return pinger.EchoByAddress(address);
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

MvCrawlResult CrawlMachine(ConsoleSink& console, const char* address, const char* machineName, MvScanFlag scanFlag,
                           const char* dataDirectory, const MvOnlineTest& online, const MvWalkLimits& limits,
                           const MvProtocolSettings& protocols, const MvRunStarted& runStarted) {
  const int32_t started = mvplat::NowSeconds();
  if (!(online ? online(address) : EchoMachine(address))) {
    PrintLine(console, "&g&\\\\%s: Machine Offline\n", machineName);
    return {};
  }
  if (scanFlag == MvScanFlag::kFtpSite) return IndexAsFtpSite(console, machineName, address, dataDirectory, started, limits, protocols.ftpMode);

  char server[kMachineNameFieldSize + 2];
  (void)mvplat::FormatInto(server, sizeof server, "\\\\%s", machineName);
  PrintLine(console, "&b&%s: \n", server);

  std::unique_ptr<mvplat::SmbSession> session = NewSession(protocols);
  uint32_t connected = session->ConnectGuest(address);
  console.Print(GuestConnectionLine(connected));
  if (mvplat::IsLogonRefused(connected)) {
    session = ConnectWithListedLogin(console, address, machineName, dataDirectory, protocols, &connected);
    if (session == nullptr) return {};
  } else if (connected != 0) {
    ExplainDialect(console, *session, address, protocols);
    return {};
  }
  if (!session->OpenShareEnum()) return {.indexed = true, .reached = false};  // nothing is written and LastIndexed stays

  // The run has begun: it is the machine's LastIndexed while it lasts. Every end but a complete
  // pair (failed: not reached) leaves the previous pair as it was, and the caller puts the previous
  // LastIndexed back, so the machine is walked again in the next cycle.
  if (runStarted) runStarted(started);
  const MvCrawlResult failed{.indexed = false, .reached = false};
  MvIndexFilePair files;
  if (!files.Open(dataDirectory, machineName, kMachineNameFieldSize)) {
    PrintLine(console, "  &g&Index files cannot be created: %s\n", files.OpenFailure());
    session->CloseShareEnum();
    return failed;
  }

  files.SetMaxRecords(limits.maxRecords);

  MvDirQueue queue(limits.dirQueueInMemory);
  queue.SetSpillDirectory(DataFilePath(dataDirectory, kIndexDirectory));
  if (!QueueShares(console, *session, queue, server)) {
    queue.RemoveAll();
    files.Abandon();
    session->CloseShareEnum();
    return failed;
  }
  session->CloseShareEnum();

  MvWalkBudget budget(limits);
  ShareWalk walk{console, *session, queue, files, budget, std::strlen(server), {}};
  char dir[kDirQueueEntrySize];
  ListingEnd end = ListingEnd::kListed;
  bool limitPrinted = false;
  while (end != ListingEnd::kStopped && !queue.IsEmpty()) {
    if (budget.Stopping()) {
      end = ListingEnd::kStopped;
      break;
    }
    const std::string limit = budget.LimitLine(files);
    if (!limit.empty()) {
      console.Print(limit.c_str());
      limitPrinted = true;
      break;
    }
    queue.Pop(dir);
    end = WalkDirectory(walk, dir);
  }
  queue.RemoveAll();
  // A stop (of the service, or shut-down, which waits for this thread) cuts the walk short, also in
  // the middle of a directory, and also when it came while the last listing or the enumeration was
  // still on its way (what that gave cannot be told from a whole walk). A stop says nothing about
  // the machine: nothing expires for it.
  if (budget.Stopping()) end = ListingEnd::kStopped;
  if (end == ListingEnd::kStopped) {
    files.Abandon();
    console.Print("  &g&Indexing stopped, the previous index files are kept\n");
    return {.indexed = true, .reached = false};
  }
  // A limit met in the last directory listed still names itself.
  if (!limitPrinted && (files.Full() || files.RecordLimitReached() || end == ListingEnd::kLimit)) {
    const std::string limit = budget.LimitLine(files);
    if (!limit.empty()) console.Print(limit.c_str());
  }
  if (!files.Finish()) {
    PrintLine(console, "  &R&Index files cannot be written:&0& %s, the previous index files are kept\n",
              files.FinishFailure());
    return {.indexed = true, .reached = false};
  }
  return {.indexed = true, .reached = true, .startedAt = started};
}
