/*
 * Measures one walk against its limits: the constructor fixes the deadline on the steady clock,
 * which changes of the system time do not move, and the queries can then be repeated as the walk
 * goes on.
 */
#include "netutils/mvwalklimits.h"

#include "netutils/mvindexfiles.h"
#include "platform/shutdown_wait.h"
#include "platform/text.h"

// Only a reference to limits is kept, so they must outlive the budget.
MvWalkBudget::MvWalkBudget(const MvWalkLimits& limits)
    : limits_(limits), deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(limits.maxSeconds)) {}

bool MvWalkBudget::Stopping() const {
  return mvplat::ShutdownInProgress() || (limits_.stopRequested && limits_.stopRequested());
}

std::string MvWalkBudget::LimitLine(const MvIndexFilePair& files) const {
  char line[160];
  if (files.RecordLimitReached()) {
    mvplat::FormatInto(line, sizeof line, "  &R&Index limit reached:&0& %u name records (IndexMaxRecords)\n",
                       limits_.maxRecords);
  } else if (files.Full()) {
    mvplat::FormatInto(line, sizeof line, "  &R&Index limit reached:&0& index file full (4 GiB)\n");
  } else if (std::chrono::steady_clock::now() >= deadline_) {
    mvplat::FormatInto(line, sizeof line, "  &R&Index limit reached:&0& %u seconds (IndexMaxSeconds)\n",
                       limits_.maxSeconds);
  } else {
    return std::string();
  }
  return line;
}
