#pragma once
// Socket waits that end early once the process is shutting down.
//
// Shut-down stops every service and waits for its worker before the shared files are unmapped. A
// worker may then be inside an echo, a node status request or an FTP receive with a limit of many
// seconds; every such wait goes through WaitForSocket, which returns as if its time ran out as soon
// as shut-down has begun, so the worker reaches its next stop check at once.
#include <poll.h>

#include <functional>

namespace mvplat {

// Raised by the host when it begins to shut down, lowered when it starts.
void SetShutdownInProgress(bool inProgress);
bool ShutdownInProgress();

// A stop check of the calling thread (a service's stop request while it walks a site). While one is
// set, every wait of that thread also ends as if its time ran out once the check says true. Empty:
// none. The check runs on the waiting thread between slices of the wait.
void SetThreadWaitStop(std::function<bool()> check);
// True when the calling thread's stop check says so.
bool ThreadWaitStopRequested();

// poll() on the given descriptors for at most timeoutMs (negative: no limit), in short slices.
// Returns what poll returns; 0 also when shut-down began during the wait, or the thread's stop check
// said true. EINTR is retried.
int WaitForSocket(pollfd* fds, nfds_t count, int timeoutMs);

}  // namespace mvplat
