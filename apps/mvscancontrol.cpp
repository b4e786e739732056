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
  states.index = TickService(host, SID_INDEX);
  states.ipMap = TickService(host, SID_IPMAP);
  states.searching = MvSearchingEnabled(host);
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

bool MvStartMaintenance(MvServiceHost& host) {
  // The host never reports the maintenance service running, so this always asks for a start; a
  // run in progress makes the start do nothing.
  const bool wasRunning = MvMaintenanceRunning(host);
  MvToggleService(host, SID_MAINT);
  return !wasRunning;
}

bool MvMaintenanceRunning(MvServiceHost& host) {
  const MvService* maint = host.Service(SID_MAINT);
  return maint != nullptr && maint->IsRunning();
}
