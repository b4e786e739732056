#pragma once
// Socket waits that end early once the process is shutting down.
//
// Shut-down stops every service and waits for its worker before the shared files are unmapped. A
// worker may then be inside an echo, a node status request or an FTP receive with a limit of many
// seconds; every such wait goes through WaitForSocket, which returns as if its time ran out as soon
// as shut-down has begun, so the worker reaches its next stop check at once.
#include <poll.h>

namespace mvplat {

// Raised by the host when it begins to shut down, lowered when it starts.
void SetShutdownInProgress(bool inProgress);
bool ShutdownInProgress();

// poll() on the given descriptors for at most timeoutMs (negative: no limit), in short slices.
// Returns what poll returns; 0 also when shut-down began during the wait. EINTR is retried.
int WaitForSocket(pollfd* fds, nfds_t count, int timeoutMs);

}  // namespace mvplat
