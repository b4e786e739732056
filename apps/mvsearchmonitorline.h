#pragma once
// The console line of one search monitor slot.
#include <cstddef>

#include "store/mvrecords.h"

constexpr size_t kSearchMonitorLineSize = 512;

// Builds "&b&<origin>: &0&<request>\n". Both texts are read only within their fields, their control
// characters as \xNN; every '&' of the request becomes a blank (it would start a colour code); a
// request is cut at its first "e=" and ends with " &g&[cont]". A line longer than the buffer is cut
// and still ends with a line break.
void FormatSearchMonitorLine(const SearchMonitorSlot& slot, char (&line)[kSearchMonitorLineSize]);
