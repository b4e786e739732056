// Index service: crawls every machine of the machine map that is due. Up to moravel.ini's
// IndexParallel machines are crawled at once, each in a process of its own (MvCrawlPool,
// CrawlMachineApart), starting in map order as crawl threads become free; their lines reach the
// panel as a one-at-a-time cycle prints them (MvCrawlLines). With IndexParallel 1 the crawls go one
// machine at a time on the service's thread. The online tests of the machines ahead are in flight
// meanwhile.
#include "apps/mvindexservice.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "apps/mvcrawlapart.h"
#include "apps/mvcrawllines.h"
#include "apps/mvcrawlpool.h"
#include "apps/mvflightwalk.h"
#include "apps/mvmachinefields.h"
#include "apps/mvservicebodies.h"
#include "apps/mvservicehost.h"
#include "netutils/mvcrawlchild.h"
#include "netutils/mvdirqueue.h"
#include "netutils/mvftpindexer.h"
#include "netutils/mvindexfiles.h"
#include "netutils/mvindexpath.h"
#include "netutils/mvshareindexer.h"
#include "platform/clock.h"
#include "platform/text.h"

static_assert(sizeof(MachineMapRecord::MachineName) == kMachineNameFieldSize);

namespace {

// The machine name came from a NetBIOS reply: control characters as \xNN, ampersands doubled.
void PrintMachineLine(ConsoleSink& lines, const char* format, const char* machineName, const char* detail = "") {
  char line[256];
  std::snprintf(line, sizeof line, format, mvplat::EscapeForMarkup(machineName).c_str(), detail);
  lines.Print(line);
}

// The directories one crawl's queue keeps in memory while `parallel` crawls run at once: together
// at most what kParallelQueueBytes holds, and never more than one crawl alone keeps.
constexpr size_t kParallelQueueBytes = 64u << 20;
size_t DirQueueShare(size_t parallel) {
  const size_t share = kParallelQueueBytes / kDirQueueEntrySize / (parallel == 0 ? 1 : parallel);
  return share < kDefaultDirQueueInMemory ? share : kDefaultDirQueueInMemory;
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
  MvCrawlLines::Sink* lines;  // crawls at once: where the machine's lines are held in turn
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
bool DueNow(MvServiceHost& host, ConsoleSink& lines, const MachineMapRecord& record, const char (&name)[17],
            uint32_t* elapsed) {
  switch (MachineDueState(host, record, name)) {
    case DueState::kUnsafeName:
      PrintMachineLine(lines, "&g&\\\\%s: Not Indexed, %s\n", name, UnsafeMachineNameReason(name, sizeof name));
      return false;
    case DueState::kDoNotIndex: PrintMachineLine(lines, "&g&\\\\%s: Do Not Index\n", name); return false;
    case DueState::kRecent: PrintMachineLine(lines, "&g&\\\\%s: Already Scanned Today\n", name); return false;
    case DueState::kDue: break;
  }
  *elapsed = SecondsSinceIndexed(record);
  return true;
}

// IndexMachine with the crawl in the crawl helper, a process of its own (parallel: the crawls that
// run at once): the same steps, lines and record writes. The online test is made here and the
// helper told its answer; LastIndexed is written here, at the start of the run as the helper reports
// it, and at its end. Each crawl's queue keeps a share of what one crawl alone keeps in memory.
bool IndexMachineApart(ConsoleSink& console, MachineMapRecord& record, const char* machineName,
                       const char* dataDirectory, const MvOnlineTest& online, const MvWalkLimits& limits,
                       const MvProtocolSettings& protocols, size_t parallel) {
  char address[sizeof record.IpAddress + 1];
  mvplat::CopyField(address, sizeof address, record.IpAddress, sizeof record.IpAddress);
  const int32_t started = mvplat::NowSeconds();
  const int32_t previous = LoadLastIndexed(record);
  MvCrawlOrder order;
  order.address = address;
  order.machineName = machineName;
  order.dataDirectory = dataDirectory;
  order.scanFlag = ScanFlagOf(record.ScanFlag);
  order.limits = limits;
  order.limits.stopRequested = nullptr;
  order.limits.dirQueueInMemory = DirQueueShare(parallel);
  order.protocols = protocols;
  order.smbPort = ShareIndexSettings().smbPort;
  order.smbTimeoutMs = ShareIndexSettings().smbTimeoutMs;
  order.online = (online ? online(address) : EchoMachine(address)) ? 1 : 0;
  // A machine that does not answer touches neither the SMB library nor a file: its run (one line)
  // needs no process of its own.
  const MvCrawlResult crawl =
      order.online == 0
          ? CrawlMachine(console, address, machineName, order.scanFlag, dataDirectory,
                         [](const char*) { return false; }, order.limits, protocols)
          : CrawlMachineApart(console, order, limits.stopRequested,
                              [&record, started] { StoreLastIndexed(record, started); });
  StoreLastIndexed(record, crawl.reached ? started : previous);
  return crawl.indexed;
}

// The run of a due machine and the expiry of one whose run failed. service: the stop request;
// lines: where the machine's lines go; apart: the crawl in the crawl helper.
void RunDueMachine(MvServiceHost& host, MvService* service, ConsoleSink& lines, MachineMapRecord* record,
                   const char* name, uint32_t elapsed, const MvOnlineTest& online, bool apart = false) {
  MvWalkLimits limits;
  limits.maxRecords = host.IndexMaxRecords();
  limits.maxSeconds = host.IndexMaxSeconds();
  limits.ftpMaxListingBytes = host.FtpMaxListingBytes();
  limits.stopRequested = [service] { return service->IsStopRequested(); };
  const MvCrawlsNow::Entry crawling(host.CrawlsNow(), name);
  const bool indexed =
      apart ? IndexMachineApart(lines, *record, name, host.DataDirectory(), online, limits, host.Protocols(),
                                static_cast<size_t>(host.IndexParallel()))
            : IndexMachine(lines, *record, name, host.DataDirectory(), online, limits, host.Protocols());
  if (indexed) return;
  if (elapsed > static_cast<uint32_t>(host.IndexExpire())) {
    DeleteIndexFiles(host.DataDirectory(), name, kMachineNameFieldSize);
    lines.Print("  &g&Expired machine\n");
  }
}

// The machine's turn: the record is read first (a record without a name is passed over without a
// line), then the policy decides whether its online test is needed at all.
// lines: where the machine's lines go; crawls at once give each machine a sink of its own in turn
// (kept in the job for its run, ended here when the machine is passed over).
bool TurnOfMachine(MvServiceHost& host, MvService* service, MvCrawlLines* lines, uint32_t index, IndexJob& job) {
  const MachineMapRecord* record = host.GetMachineMapRecord(index);
  if (record == nullptr) return false;
  host.CopyMachineName(*record, job.name);
  if (job.name[0] == '\0') return false;
  if (lines == nullptr) return DueNow(host, *service, *record, job.name, &job.elapsed);
  job.lines = lines->Begin();
  if (DueNow(host, *job.lines, *record, job.name, &job.elapsed)) return true;
  lines->End(job.lines);
  return false;
}

void FinishMachine(MvServiceHost& host, MvService* service, ConsoleSink& lines, uint32_t index, const IndexJob& job,
                   const MvProbeAnswer& answer, bool apart = false) {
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
  RunDueMachine(host, service, lines, record, job.name, job.elapsed, job.echoed ? online : MvOnlineTest(nullptr),
                apart);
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
  if (DueNow(host, *service, *record, name, &elapsed))
    RunDueMachine(host, service, *service, record, name, elapsed, nullptr);
}

void IndexServiceLoop(MvService* service) {
  MvServiceHost& host = MvHost();
  MvProbeFlight flight(0);
  const size_t parallel = static_cast<size_t>(host.IndexParallel());
  // Several at once: each run on a crawl thread (its crawl in the crawl helper), its lines held in turn.
  std::unique_ptr<MvCrawlPool> pool;
  std::unique_ptr<MvCrawlLines> lines;
  if (parallel > 1) {
    pool = std::make_unique<MvCrawlPool>(parallel);
    lines = std::make_unique<MvCrawlLines>(*service, std::string(host.DataDirectory()) + "/temp/index");
  }
  // One machine at a time: each machine's run on this thread, its lines straight to the panel.
  const auto oneAtATime = [&host, service](uint32_t i, const IndexJob& job, const MvProbeAnswer& answer) {
    FinishMachine(host, service, *service, i, job, answer);
  };
  // The sink of the machine whose turn has come and whose run is not yet handed over: a stop may
  // drop it before its run, and then its lines end with it.
  MvCrawlLines::Sink* turnSink = nullptr;
  const auto atOnce = [&](uint32_t i, const IndexJob& job, const MvProbeAnswer& answer) {
    MvCrawlLines::Sink* sink = job.lines;
    turnSink = nullptr;
    const bool started = pool->Run(
        [&host, service, &lines, sink, i, job, answer] {
          FinishMachine(host, service, *sink, i, job, answer, true);
          lines->End(sink);
        },
        [service] { return service->IsStopRequested(); });
    if (!started) lines->End(sink);  // a stop came first: the machine's run is not begun
  };
  const MvFlightWalk<IndexJob> walk{
      [&host] { return host.GetMachineMapCount(); },
      [&host](uint32_t i, IndexJob& job, MvProbeRequest& request) { EnterMachine(host, i, job, request); },
      parallel > 1 ? MvFlightWalk<IndexJob>::Finish(atOnce) : MvFlightWalk<IndexJob>::Finish(oneAtATime),
      // After a start, a machine is taken once the IP map service has named it.
      [&host](uint32_t i) { return host.MachineNamed(i); },
      [&](uint32_t i, IndexJob& job) {
        const bool due = TurnOfMachine(host, service, lines.get(), i, job);
        if (due && lines) turnSink = job.lines;
        return due;
      },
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
      .walkCycle =
          [&] {
            const bool complete = WalkCycleInFlight(*service, flight, walk);
            if (!pool) return complete;
            if (turnSink != nullptr) lines->End(turnSink);
            turnSink = nullptr;
            // A stop reaches every running crawl through the same request; the cycle ends with the
            // lines of the machines done so far, in order. As one at a time, a stop during the last
            // machines cuts the cycle short.
            pool->WaitIdle();
            lines->WaitAllPrinted();
            return complete && !service->IsStopRequested();
          },
  };
  RunCycleLoop(*service, loop, host.Timings().pauseStepMs);
}
