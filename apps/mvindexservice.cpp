// Index service: crawls every machine of the machine map that is due.
#include "apps/mvindexservice.h"

#include <cstdio>

#include "apps/mvservicebodies.h"
#include "apps/mvservicehost.h"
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

}  // namespace

bool IndexMachine(ConsoleSink& console, MachineMapRecord& record, const char* machineName, const char* dataDirectory) {
  char address[sizeof record.IpAddress + 1];
  mvplat::CopyField(address, sizeof address, record.IpAddress, sizeof record.IpAddress);
  const MvCrawlResult crawl = CrawlMachine(console, address, machineName, record.ScanFlag, dataDirectory);
  if (crawl.reached) record.LastIndexed = crawl.startedAt;
  return crawl.indexed;
}

void IndexMachineIfDue(MvService* service, MachineMapRecord* record) {
  MvServiceHost& host = MvHost();
  char name[sizeof record->MachineName];
  host.CopyMachineName(*record, name);
  // The name becomes a file name: one that would leave temp/index never names a file.
  if (const char* why = UnsafeMachineNameReason(name, sizeof name)) {
    PrintMachineLine(service, "&g&\\\\%s: Not Indexed, %s\n", name, why);
    return;
  }
  if (record->ScanFlag == 0) {
    PrintMachineLine(service, "&g&\\\\%s: Do Not Index\n", name);
    return;
  }
  const uint32_t elapsed = static_cast<uint32_t>(mvplat::NowSeconds()) - static_cast<uint32_t>(record->LastIndexed);
  if (elapsed < static_cast<uint32_t>(host.IndexRefresh())) {
    PrintMachineLine(service, "&g&\\\\%s: Already Scanned Today\n", name);
    return;
  }
  if (IndexMachine(*service, *record, name, host.DataDirectory())) return;
  if (elapsed > static_cast<uint32_t>(host.IndexExpire())) {
    DeleteIndexFiles(host.DataDirectory(), name, sizeof name);
    service->Print("  &g&Expired machine\n");
  }
}

void IndexServiceLoop(MvService* service) {
  MvServiceHost& host = MvHost();
  MvCycleLoop loop{
      "&R&[ * &0&Indexer Service Stopped &R& * ]\n",
      "&R&[ * &0&Indexer Service Stopped &R& * ]\n",
      "---- Indexer Started -----\n",
      "---- Indexer Halted -----\n",
      60,
      true,
      true,
      [&host] { return host.GetMachineMapCount(); },
      [&host, service](uint32_t i) {
        MachineMapRecord* record = host.GetMachineMapRecord(i);
        if (record == nullptr) return;
        char name[sizeof record->MachineName];
        host.CopyMachineName(*record, name);
        if (name[0] != '\0') IndexMachineIfDue(service, record);
      },
  };
  RunCycleLoop(*service, loop);
}
