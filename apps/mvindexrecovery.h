#pragma once
// The start-up recovery of crawls that never ended (a crash or a power cut in the middle of a walk).
class MvServiceHost;

// Before any service runs: the run's leftover temporaries in temp/index are removed (the previous
// pair is the machine's index) or, for a run that had completed its pair, its replacement is
// finished. A machine whose run was cut short gets back a LastIndexed that claims no run it did not
// complete: the time its previous pair was written, or 0 without one, so it is walked again when due.
void RecoverInterruptedIndexRuns(MvServiceHost& host);
