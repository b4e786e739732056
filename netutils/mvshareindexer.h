#pragma once
// The crawl of one machine into its index files: online test, FTP hand-over for FTP sites, guest
// connection, share enumeration and a breadth-first walk of every share.
//
// Console lines go to the given sink in colour markup. A share walk's run begins once share
// enumeration has been opened: the crawl then tells the caller its start time (runStarted), which is
// the machine's LastIndexed while the run lasts. The crawl reports that time again (reached) when the
// run ended with a complete pair, the machine's new index (or when an FTP site was indexed). A run
// never writes through an unopened index file.
//
// The run's pair is written beside the machine's previous one and replaces it only when complete
// (MvIndexFilePair). Every walk ends: at the limits (a complete index of what was walked, and a
// console line naming the limit), or cut short, by a stop request or the process's shut-down (also
// inside a directory's listing), a failed share enumeration or files that cannot be written: then
// the previous pair is kept, not reached is reported (the caller puts the previous LastIndexed back)
// and a line says why. A subdirectory whose file id was already met in the same share is not listed
// again; it gets its directory entry and the line "(directory loop, skipped)". Only where the server
// gives no ids does the depth bound end a loop ("(too deep, skipped)").
//
// Thread contract: runs on the index service's thread; the settings are set before it starts.
#include <cstdint>
#include <functional>
#include <memory>

#include "netutils/mvprotocols.h"
#include "netutils/mvwalklimits.h"
#include "platform/console_window.h"
#include "platform/smb_client.h"
#include "store/mvrecords.h"

struct MvShareIndexSettings {
  // Every SMB operation waits at most this long for the server.
  int smbTimeoutMs = 10000;
  // 0: $MV_SMB_PORT, else 445, looked up at each run.
  uint16_t smbPort = 0;
  // The online test; empty: MvNuPinger::EchoByAddress.
  std::function<bool(const char* address)> echo;
  // The SMB client; empty: mvplat::NewSmbSession (with the crawl's dialects).
  std::function<std::unique_ptr<mvplat::SmbSession>(uint16_t port, int timeoutMs)> newSession;
};

// The settings every run uses. Tests replace the probe, the client or the time limit.
MvShareIndexSettings& ShareIndexSettings();

// The settings' online test of a crawl: true when the machine at address answers.
bool EchoMachine(const char* address);

// The console line of a guest connection result (a Windows network error number).
const char* GuestConnectionLine(uint32_t result);

// What the crawl of one machine learnt.
struct MvCrawlResult {
  // The machine counts as indexed (or must not be expired).
  bool indexed = false;
  // The run ended with a complete pair: startedAt is the machine's new LastIndexed.
  bool reached = false;
  int32_t startedAt = 0;
};

// The online test of one crawl: true when the machine at the address answers.
using MvOnlineTest = std::function<bool(const char* address)>;
// Told the run's start time as the run begins (share enumeration opened).
using MvRunStarted = std::function<void(int32_t startedAt)>;

// Crawls one machine: address is its dotted IPv4 address, machineName its name (NUL-terminated
// within kMachineNameFieldSize bytes), scanFlag its ScanFlag (kFtpSite: a site of the site list).
// online, when given, is the crawl's online test (an echo that went ahead); otherwise the settings'.
// limits bound the walk; protocols are the dialects and the FTP mode of moravel.ini; runStarted,
// when given, is told the run's start.
//
// The share crawl connects as guest first. When the server refuses the guest's logon, the machine's
// entry of data/SmbLogins.txt (netutils/mvsmblogins.h), if it has one, logs in instead and the
// console says as which user; enumeration and walk then go with that login.
MvCrawlResult CrawlMachine(ConsoleSink& console, const char* address, const char* machineName, MvScanFlag scanFlag,
                           const char* dataDirectory, const MvOnlineTest& online = nullptr,
                           const MvWalkLimits& limits = MvWalkLimits{},
                           const MvProtocolSettings& protocols = MvProtocolSettings{},
                           const MvRunStarted& runStarted = nullptr);
