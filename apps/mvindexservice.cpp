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

// What the crawl of a record needs: the address whose echo went ahead, if one did; what its turn
// read of the record.
struct IndexJob {
  bool echoed;
  char address[sizeof MachineMapRecord::IpAddress + 1];
  char name[sizeof MachineMapRecord::MachineName];
  uint32_t elapsed;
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

// The policy's steps before the run, on the record as it is now (the one rule, MachineDueState):
// the line of a machine that is passed over (none for a record without a name); true when the
// machine is due, with the elapsed time since it was last indexed.
bool DueNow(MvServiceHost& host, MvService* service, const MachineMapRecord& record, const char (&name)[17],
            uint32_t* elapsed) {
  switch (MachineDueState(host, record, name)) {
    case DueState::kUnsafeName:
      PrintMachineLine(service, "&g&\\\\%s: Not Indexed, %s\n", name, UnsafeMachineNameReason(name, sizeof name));
      return false;
    case DueState::kDoNotIndex: PrintMachineLine(service, "&g&\\\\%s: Do Not Index\n", name); return false;
    case DueState::kRecent: PrintMachineLine(service, "&g&\\\\%s: Already Scanned Today\n", name); return false;
    case DueState::kDue: break;
  }
  *elapsed = SecondsSinceIndexed(record);
  return true;
}

// The run of a due machine and the expiry of one whose run failed.
void RunDueMachine(MvServiceHost& host, MvService* service, MachineMapRecord* record, const char* name,
                   uint32_t elapsed, const MvOnlineTest& online) {
  MvWalkLimits limits;
  limits.maxRecords = host.IndexMaxRecords();
  limits.maxSeconds = host.IndexMaxSeconds();
  limits.ftpMaxListingBytes = host.FtpMaxListingBytes();
  limits.stopRequested = [service] { return service->IsStopRequested(); };
  if (IndexMachine(*service, *record, name, host.DataDirectory(), online, limits, host.Protocols())) return;
  if (elapsed > static_cast<uint32_t>(host.IndexExpire())) {
    DeleteIndexFiles(host.DataDirectory(), name, kMachineNameFieldSize);
    service->Print("  &g&Expired machine\n");
  }
}

// The machine's turn: the record is read first (a record without a name is passed over without a
// line), then the policy decides whether its online test is needed at all.
bool TurnOfMachine(MvServiceHost& host, MvService* service, uint32_t index, IndexJob& job) {
  const MachineMapRecord* record = host.GetMachineMapRecord(index);
  if (record == nullptr) return false;
  host.CopyMachineName(*record, job.name);
  if (job.name[0] == '\0') return false;
  return DueNow(host, service, *record, job.name, &job.elapsed);
}

void FinishMachine(MvServiceHost& host, MvService* service, uint32_t index, const IndexJob& job,
                   const MvProbeAnswer& answer) {
  MachineMapRecord* record = host.GetMachineMapRecord(index);
  if (record == nullptr) return;
  // The echo that went ahead answers for the same address only while it is fresh, answered or not:
  // an older one says little of the machine now and is asked again, as at its turn one at a time.
  const auto age = std::chrono::steady_clock::now() - answer.doneAt;
  const bool fresh = age <= std::chrono::milliseconds(MvNuPinger::Limits().answerLifetimeMs);
  const bool answered = answer.answered;
  const MvOnlineTest online = [&job, answered, fresh](const char* address) {
    if (fresh && std::strcmp(address, job.address) == 0) return answered;
    MvNuPinger pinger;
    return pinger.EchoByAddress(address);
  };
  RunDueMachine(host, service, record, job.name, job.elapsed, job.echoed ? online : MvOnlineTest(nullptr));
}

}  // namespace

bool IndexMachine(ConsoleSink& console, MachineMapRecord& record, const char* machineName, const char* dataDirectory,
                  const MvOnlineTest& online, const MvWalkLimits& limits, const MvProtocolSettings& protocols) {
  char address[sizeof record.IpAddress + 1];
  mvplat::CopyField(address, sizeof address, record.IpAddress, sizeof record.IpAddress);
  // LastIndexed is the run's start from the moment the run begins; a run that does not end with a
  // complete pair puts the previous value back (the previous pair is still the machine's index).
  const int32_t previous = LoadLastIndexed(record);
  const MvRunStarted runStarted = [&record](int32_t startedAt) { StoreLastIndexed(record, startedAt); };
  const MvCrawlResult crawl = CrawlMachine(console, address, machineName, ScanFlagOf(record.ScanFlag), dataDirectory,
                                           online, limits, protocols, runStarted);
  StoreLastIndexed(record, crawl.reached ? crawl.startedAt : previous);
  return crawl.indexed;
}

void IndexMachineIfDue(MvService* service, MachineMapRecord* record) {
  MvServiceHost& host = MvHost();
  char name[sizeof record->MachineName];
  host.CopyMachineName(*record, name);
  uint32_t elapsed = 0;
  if (DueNow(host, service, *record, name, &elapsed)) RunDueMachine(host, service, record, name, elapsed, nullptr);
}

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
      [&host, service](uint32_t i, IndexJob& job) { return TurnOfMachine(host, service, i, job); },
      // The records in flight are only echoes that went ahead: a stop begins no crawl for them.
      false,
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
