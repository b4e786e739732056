#pragma once
// Thread helpers: pauses and the lowest scheduling priority for background crawls.
namespace mvplat {

void SleepMs(int milliseconds);
// Lowers the calling thread (not the process) to the lowest normal priority (nice 19).
void LowerCurrentThreadPriority();

}  // namespace mvplat
