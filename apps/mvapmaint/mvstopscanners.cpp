// Stops the scanning services before the maintenance run changes anything they read or write.
#include "apps/mvapmaint/mvmaint.h"
#include "apps/mvservicehost.h"
#include "apps/mvshareddata.h"
#include "platform/threads.h"

namespace {
// Every service a scanner could be; the host reports only ping, index and IP map as running.
constexpr int kScannerIds[] = {0, 1, SID_INDEX, SID_IPMAP, SID_SEARCH_MONITOR};
constexpr int kStopPasses = 100;

bool AnyScannerRunning(MvServiceHost& host) {
  for (int id : kScannerIds)
    if (host.IsServiceRunning(id)) return true;
  return false;
}
}  // namespace

bool StopScanners() {
  MvServiceHost& host = MvHost();
  if (ControlBlock* control = host.GetControlBlock()) StoreSearchingEnabled(*control, false);
  for (int pass = 0; pass < kStopPasses; ++pass) {
    bool stillRunning = false;
    for (int id : kScannerIds) {
      if (!host.IsServiceRunning(id)) continue;
      host.StopService(id);
      stillRunning = true;
    }
    if (!stillRunning) break;
    mvplat::SleepMs(host.Timings().maintPollMs);
  }
  return !AnyScannerRunning(host);
}
