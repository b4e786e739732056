// Index service: crawls every machine of the machine map that is due. The crawls go one machine at
// a time; the online tests of the machines ahead are in flight meanwhile.
#include "apps/mvindexservice.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "apps/mvflightwalk.h"
#include "apps/mvmachinefields.h"
#include "apps/mvservicebodies.h"
#include "apps/mvservicehost.h"
#include "netutils/mvftpindexer.h"
#include "netutils/mvindexfiles.h"
#include "netutils/mvindexpath.h"
#include "netutils/mvshareindexer.h"
#include "platform/clock.h"
#include "platform/text.h"

static_assert(sizeof(MachineMapRecord::MachineName) == kMachineNameFieldSize);

namespace {

void PrintMachineLine(MvService* service, const char* format, const char* machineName, const char* detail = "") {
  char line[256];
  std::snprintf(line, sizeof line, format, machineName, detail);
  service->Print(line);
}

uint32_t SecondsSinceIndexed(const MachineMapRecord& record) {
  return static_cast<uint32_t>(mvplat::NowSeconds()) - static_cast<uint32_t>(record.LastIndexed);
}

// The one rule of which machines are indexed now: why a machine is passed over before any probe,
// or kDue when its run begins with the online test. The name becomes a file name: one that would
// leave temp/index never names a file.
enum class DueState { kDue, kUnsafeName, kDoNotIndex, kRecent };
DueState MachineDueState(const MvServiceHost& host, const MachineMapRecord& record, const char (&name)[17]) {
  if (UnsafeMachineNameReason(name, sizeof name) != nullptr) return DueState::kUnsafeName;  // also an empty name
  if (ScanFlagOf(record.ScanFlag) == MvScanFlag::kDoNotIndex) return DueState::kDoNotIndex;
  if (SecondsSinceIndexed(record) < static_cast<uint32_t>(host.IndexRefresh())) return DueState::kRecent;
  return DueState::kDue;
}

// What the crawl of a record needs of its entry: the address whose echo went ahead, if one did.
struct IndexJob {
  bool echoed;
  char address[sizeof MachineMapRecord::IpAddress + 1];
};

void EnterMachine(MvServiceHost& host, uint32_t index, IndexJob& job, MvProbeRequest& request) {
  const MachineMapRecord* record = host.GetMachineMapRecord(index);
  if (record == nullptr) return;
  char name[sizeof record->MachineName];
  host.CopyMachineName(*record, name);
  // A test's own online test replaces the echo altogether.
  if (MachineDueState(host, *record, name) != DueState::kDue || ShareIndexSettings().echo) return;
  mvplat::CopyField(job.address, sizeof job.address, record->IpAddress, sizeof record->IpAddress);
  job.echoed = true;
  mvplat::CopyField(request.address, sizeof request.address, job.address, sizeof job.address);
  request.echo = true;
}

// One line per cycle for a machine that is passed over for want of a name, so that the operator
// sees why it is never indexed.
void PrintNoName(MvService* service, const MachineMapRecord& record) {
  char address[sizeof record.IpAddress + 1];
  mvplat::CopyField(address, sizeof address, record.IpAddress, sizeof record.IpAddress);
  PrintMachineLine(service,
                   "&g&%s: Not Indexed, no machine name (no NetBIOS name answered, none in ValidException.txt)\n",
                   address);
}

// After "FTP Site not found": the list the site is missing from.
void PrintFtpSiteUnlisted(MvService* service, const char* dataDirectory, const char* address) {
  char user[kFtpSiteFieldSize], password[kFtpSiteFieldSize], host[kFtpSiteFieldSize];
  int port = 0;
  if (FindFtpSite(dataDirectory, address, user, password, host, &port)) return;
  PrintMachineLine(service, "  &g&%s has no entry in data\\FtpSites.txt, so it is not indexed\n", address);
}

void IndexMachineIfDue(MvService* service, MachineMapRecord* record, const MvOnlineTest& online) {
  MvServiceHost& host = MvHost();
  char name[sizeof record->MachineName];
  host.CopyMachineName(*record, name);
  switch (MachineDueState(host, *record, name)) {
    case DueState::kUnsafeName:
      PrintMachineLine(service, "&g&\\\\%s: Not Indexed, %s\n", name, UnsafeMachineNameReason(name, sizeof name));
      return;
    case DueState::kDoNotIndex: PrintMachineLine(service, "&g&\\\\%s: Do Not Index\n", name); return;
    case DueState::kRecent: PrintMachineLine(service, "&g&\\\\%s: Already Scanned Today\n", name); return;
    case DueState::kDue: break;
  }
  const uint32_t elapsed = SecondsSinceIndexed(*record);
  MvWalkLimits limits;
  limits.maxRecords = host.IndexMaxRecords();
  limits.maxSeconds = host.IndexMaxSeconds();
  limits.stopRequested = [service] { return service->IsStopRequested(); };
  if (IndexMachine(*service, *record, name, host.DataDirectory(), online, limits, host.Protocols())) return;
  if (ScanFlagOf(record->ScanFlag) == MvScanFlag::kFtpSite) {
    char address[sizeof record->IpAddress + 1];
    mvplat::CopyField(address, sizeof address, record->IpAddress, sizeof record->IpAddress);
    PrintFtpSiteUnlisted(service, host.DataDirectory(), address);
  }
  if (elapsed > static_cast<uint32_t>(host.IndexExpire())) {
    DeleteIndexFiles(host.DataDirectory(), name, sizeof name);
    service->Print("  &g&Expired machine\n");
  }
}

void FinishMachine(MvServiceHost& host, MvService* service, uint32_t index, const IndexJob& job,
                   const MvProbeAnswer& answer) {
  MachineMapRecord* record = host.GetMachineMapRecord(index);
  if (record == nullptr) return;
  char name[sizeof record->MachineName];
  host.CopyMachineName(*record, name);
  if (name[0] == '\0') {
    PrintNoName(service, *record);
    return;
  }
  // The echo that went ahead answers for the same address: an unanswered one at once, an answered one
  // while it is fresh (a live machine answers again at the cost of one exchange); anything else is
  // echoed now.
  const auto age = std::chrono::steady_clock::now() - answer.doneAt;
  const bool fresh = age <= std::chrono::milliseconds(MvNuPinger::Limits().answerLifetimeMs);
  const bool answered = answer.answered;
  const MvOnlineTest online = [&job, answered, fresh](const char* address) {
    if (job.echoed && std::strcmp(address, job.address) == 0 && (!answered || fresh)) return answered;
    MvNuPinger pinger;
    return pinger.EchoByAddress(address);
  };
  IndexMachineIfDue(service, record, job.echoed ? online : MvOnlineTest(nullptr));
}

}  // namespace

bool IndexMachine(ConsoleSink& console, MachineMapRecord& record, const char* machineName, const char* dataDirectory,
                  const MvOnlineTest& online, const MvWalkLimits& limits, const MvProtocolSettings& protocols) {
  char address[sizeof record.IpAddress + 1];
  mvplat::CopyField(address, sizeof address, record.IpAddress, sizeof record.IpAddress);
  const MvCrawlResult crawl = CrawlMachine(console, address, machineName, ScanFlagOf(record.ScanFlag), dataDirectory,
                                           online, limits, protocols);
  if (crawl.reached) StoreLastIndexed(record, crawl.startedAt);
  return crawl.indexed;
}

void IndexMachineIfDue(MvService* service, MachineMapRecord* record) { IndexMachineIfDue(service, record, nullptr); }

void IndexServiceLoop(MvService* service) {
  MvServiceHost& host = MvHost();
  MvProbeFlight flight(0);
  const MvFlightWalk<IndexJob> walk{
      [&host] { return host.GetMachineMapCount(); },
      [&host](uint32_t i, IndexJob& job, MvProbeRequest& request) { EnterMachine(host, i, job, request); },
      [&host, service](uint32_t i, const IndexJob& job, const MvProbeAnswer& answer) {
        FinishMachine(host, service, i, job, answer);
      },
      // After a start, a machine is taken once the IP map service has named it.
      [&host](uint32_t i) { return host.MachineNamed(i); },
  };
  MvCycleLoop loop{
      .firstStopLine = "&R&[ * &0&Indexer Service Stopped &R& * ]\n",
      .secondStopLine = "&R&[ * &0&Indexer Service Stopped &R& * ]\n",
      .debugStartLine = "---- Indexer Started -----\n",
      .debugHaltLine = "---- Indexer Halted -----\n",
      .pauseSteps = 60,
      .lowestPriority = true,
      .onePastCount = true,
      .recordCount = [&host] { return host.GetMachineMapCount(); },
      .walkCycle = [&] { return WalkCycleInFlight(*service, flight, walk); },
  };
  RunCycleLoop(*service, loop, host.Timings().pauseStepMs);
}
