#pragma once
// The extended error reports (IP_RECVERR) among the control messages of one message read from a
// socket's error queue. The walk works on sizes, never on pointers past the bytes, and reads a
// control message only where it lies wholly inside them, whatever its length field claims.
#include <time.h>  // before linux/errqueue.h, which needs struct timespec

#include <linux/errqueue.h>

#include <cstddef>

namespace mvplat {

// The next IP_RECVERR report at or after *offset in control (msg_control, length bytes as
// msg_controllen gave them); *offset moves past it. False when there is none.
bool NextExtendedError(const void* control, size_t length, size_t* offset, sock_extended_err* error);

}  // namespace mvplat
