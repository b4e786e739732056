#pragma once
// The search monitor's reading of the slots the front end fills: the console line of one slot, one
// pass over the watched slots that shows and frees each entry, and the start over an earlier run's
// slot file.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "store/mvrecords.h"

constexpr size_t kSearchMonitorLineSize = 512;
constexpr uint32_t kSearchMonitorWatchedSlots = 128;  // only the first half of the slots is watched

// Builds "&b&<origin>: &0&<request>\n". Both texts are read only within their fields, their control
// characters as \xNN; every '&' of the request becomes a blank (it would start a colour code); a
// request is cut at its first "e=" and ends with " &g&[cont]". A line longer than the buffer is cut
// and still ends with a line break.
void FormatSearchMonitorLine(const SearchMonitorSlot& slot, char (&line)[kSearchMonitorLineSize]);

// Where the lines of a pass go: the search monitor's panel.
class SearchMonitorOutput {
 public:
  virtual ~SearchMonitorOutput() = default;
  // False when the line was not queued (the panel is gone).
  virtual bool PrintQueued(const char* line) = 0;
  virtual void Clear() = 0;
};

// One pass over the watched slots in number order (slotAt gives slot n, or null when none is
// mapped): each slot in use is shown and then freed, and the panel is cleared after every 1000th
// line (shown counts the lines so far). A line that is not queued ends the pass and leaves its slot
// in use, so the search is not lost unseen; the pass is then false.
bool ShowSearchMonitorSlots(const std::function<SearchMonitorSlot*(uint32_t)>& slotAt, SearchMonitorOutput& output,
                            uint64_t* shown);

// SearchMonitor.dat of an earlier run (path) is used again when it is whole (a regular file of 256
// slots), so that a start needs no free space for it: every slot is made free and zero where it is.
// A front end may map the file: it is never truncated, only written within its size, while the
// front end's writers wait on the file's lock (they take turns through it). False, with errno, when
// it is not whole or a write fails.
bool FreeSearchMonitorSlotsInPlace(const char* path);
