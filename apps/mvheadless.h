#pragma once
// The console without a window, for a service manager: the host and its services in the working
// directory (the data directory), the scan-control tick once a second, the control socket for
// mvctl, and the panels' lines in data/logs. SIGUSR1 starts a maintenance run, SIGHUP reopens the
// log files, SIGINT and SIGTERM stop the console (a maintenance run in progress is finished first).
// A start-up failure is written on stderr and ends the process with kMvExitStartup.
#include "apps/mvconsoleoptions.h"

// Runs until stopped by a signal; returns the process's exit status.
int MvRunHeadless(const MvConsoleOptions& options);
