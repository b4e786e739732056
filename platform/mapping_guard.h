#pragma once
// Guard of the process's own shared file mappings against files that another program shrinks.
//
// On Linux a mapped file may be truncated under its readers; touching a page that lost its file
// raises SIGBUS. While a range is guarded, such a fault inside it is answered by mapping zero pages
// over the lost part of the range (from the file's new end, rounded up to a page, to the range's
// end) and marking the range as shrunk: the access that faulted, and every later one, reads zeros
// and writes into memory that no file sees. A SIGBUS anywhere else (or one the guard cannot
// mend) ends the process as it would without the guard.
//
// Thread contract: Guard and Unguard may be called from any thread; the queries are lock-free and
// may be called from any thread at any time. A range is unguarded before it is unmapped.
#include <cstddef>

namespace mvplat {

// Guards [view, view + size) of the file open as fd (kept open while guarded). Installs the SIGBUS
// handler on first use. False when every guard slot is taken (the range is then unguarded).
bool GuardMappedRange(void* view, size_t size, int fd);
void UnguardMappedRange(void* view);

// True once a fault has shown that the file behind the guarded range at view was shrunk.
bool MappedRangeShrunk(const void* view);
// Bytes of the guarded range that begins at view that still have their file behind them: the
// range's whole size until it shrank, then the file's size as the fault found it. SIZE_MAX when no
// guarded range begins at view.
size_t MappedBytesValid(const void* view);
// True once any guarded range has been found shrunk (a cheap test before the per-range queries).
bool AnyMappedRangeShrunk();

}  // namespace mvplat
