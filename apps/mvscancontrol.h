#pragma once
// The scan-control logic of the console, the same for the window's scan control panel and the
// headless console: a tick once a second that, while searching is enabled, starts again any of the
// ping, index and IP map services that is not running; the operator's start/stop of one service,
// a maintenance run, and searching on or off. It holds no state: everything is asked of the host
// and of the control block's searching-enabled byte.
//
// Thread contract: run on the host's controlling thread (the window's thread, or the headless
// console's main loop), as every start and stop of a service is.
#include <optional>

class MvServiceHost;

// The states a tick sampled, each before any start made in that tick.
struct MvScanStates {
  bool ping = false;
  bool index = false;
  bool ipMap = false;
  bool searching = false;
};

// One tick. Does nothing and returns none while the host is not started. It also starts the
// scheduled maintenance run (moravel.ini's MaintenanceEvery) when one is due.
std::optional<MvScanStates> MvScanControlTick(MvServiceHost& host);

// False when the control block is not mapped.
bool MvSearchingEnabled(MvServiceHost& host);
// Turns searching on or off; false when the control block is not mapped.
bool MvSetSearching(MvServiceHost& host, bool enabled);
// A running ping, index or IP map service is asked to stop, an idle one is started.
void MvToggleService(MvServiceHost& host, int id);
// Starts a maintenance run; a run already in progress goes on and no second one starts.
// True when a run was started by this call. startedBy goes into the run's record.
bool MvStartMaintenance(MvServiceHost& host, const char* startedBy = "request");
bool MvMaintenanceRunning(MvServiceHost& host);
