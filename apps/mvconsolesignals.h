#pragma once
// The operator's signals, the same for the window and the headless console: SIGINT and SIGTERM ask
// the console to stop, SIGUSR1 to start a maintenance run. (SIGHUP, reopening the log files, is
// MvReopenConsoleLogsOnSighup's.) The handler only writes the signal into a pipe; the console's own
// loop watches the pipe's read end and takes the requests on its thread.

struct MvConsoleRequests {
  bool stop = false;
  bool maintain = false;
};

// Installs the handlers, once per process; later calls return the same descriptor. -1 when the
// pipe cannot be made (errno tells why); the signals then keep their default actions.
int MvInstallConsoleSignals();

// The requests that arrived since the last call (none when nothing was installed).
MvConsoleRequests MvTakeConsoleRequests();
