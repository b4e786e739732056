#include "apps/mvscancontrol.h"

#include "apps/mvservicehost.h"
#include "apps/mvshareddata.h"

namespace {

// Samples one scanning service and, while searching is enabled, starts it when it is idle.
bool TickService(MvServiceHost& host, int id) {
  if (host.IsServiceRunning(id)) return true;
  if (MvSearchingEnabled(host)) host.StartService(id);
  return false;
}

}  // namespace

std::optional<MvScanStates> MvScanControlTick(MvServiceHost& host) {
  if (!host.IsStarted()) return std::nullopt;
  MvScanStates states;
  states.ping = TickService(host, SID_PING);
  // The IP map service first: the index service's first cycle follows its naming of the machines.
  states.ipMap = TickService(host, SID_IPMAP);
  states.index = TickService(host, SID_INDEX);
  states.searching = MvSearchingEnabled(host);
  // moravel.ini's MaintenanceEvery: a run when the interval has passed since the last one ended.
  const int64_t every = host.MaintenanceEvery();
  if (every > 0 && !MvMaintenanceRunning(host) &&
      host.MaintenanceRecord().ScheduledRunDue(every, MvMaintenanceRecord::Clock::now()))
    MvStartMaintenance(host, "schedule");
  return states;
}

// The byte is shared with the front end and written by the maintenance run: atomic accesses.
bool MvSearchingEnabled(MvServiceHost& host) {
  ControlBlock* control = host.GetControlBlock();
  return control != nullptr && LoadSearchingEnabled(*control);
}

bool MvSetSearching(MvServiceHost& host, bool enabled) {
  ControlBlock* control = host.GetControlBlock();
  if (control == nullptr) return false;
  StoreSearchingEnabled(*control, enabled);
  return true;
}

void MvToggleService(MvServiceHost& host, int id) {
  if (host.IsServiceRunning(id)) host.StopService(id);
  else host.StartService(id);
}

bool MvStartMaintenance(MvServiceHost& host, const char* startedBy) {
  // The host never reports the maintenance service running, so this always asks for a start; a
  // run in progress makes the start do nothing.
  const bool wasRunning = MvMaintenanceRunning(host);
  if (!wasRunning) host.MaintenanceRecord().SetNextStartedBy(startedBy);
  MvToggleService(host, SID_MAINT);
  return !wasRunning;
}

bool MvMaintenanceRunning(MvServiceHost& host) {
  // A run's worker ends a moment after the run has cleared the running flag: until its result is
  // recorded the run counts as running, so that no one sees it idle without its result.
  const MvService* maint = host.Service(SID_MAINT);
  return (maint != nullptr && maint->IsRunning()) || host.MaintenanceRecord().Last().inProgress;
}
