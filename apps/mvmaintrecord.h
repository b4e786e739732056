#pragma once
// What the console knows of its maintenance runs, for `mvctl status` and `mvctl maintain --wait`:
// the last run's start, end and result (with the lines that tell why a run failed), the machines
// and files it compiled, and when the next scheduled run is due (moravel.ini's MaintenanceEvery).
//
// A run's result is read from its own console lines: it succeeded when it printed "Maintenance
// completed successfully"; every other end is a failure, told by its error lines.
//
// Thread contract: Begin, NoteLine and End run on the maintenance worker; the rest on any thread.
// Everything is under one lock.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/console_window.h"

struct MvMaintenanceRun {
  uint64_t number = 0;        // runs begun since the console started; 0: none yet
  bool inProgress = false;
  std::string startedBy;      // "request" (button, mvctl, SIGUSR1) or "schedule"
  int64_t startTime = 0;      // seconds since the epoch
  int64_t endTime = 0;        // 0 while in progress
  bool succeeded = false;
  std::string failure;        // the run's error lines, without markup, joined by " / "
  uint32_t machines = 0;      // machines in the database it compiled (0 when it failed)
  uint64_t files = 0;         // files in the category databases it compiled
};

class MvMaintenanceRecord {
 public:
  using Clock = std::chrono::steady_clock;

  // The console's start: the schedule counts from here until the first run ends.
  void ConsoleStarted(Clock::time_point now);
  // Who asks for the next run ("request" unless said otherwise).
  void SetNextStartedBy(const char* who);
  void Begin(int64_t now);
  void NoteLine(const char* text);
  void End(int64_t now, uint32_t machines, uint64_t files, Clock::time_point steadyNow);

  MvMaintenanceRun Last() const;
  // True when a run of every `every` seconds (counted from the last run's end, or the console's
  // start) is due at now. every <= 0: never.
  bool ScheduledRunDue(int64_t every, Clock::time_point now) const;
  // Seconds until the next scheduled run (0 when due now); -1 when none is scheduled.
  int64_t SecondsToScheduledRun(int64_t every, Clock::time_point now) const;

 private:
  mutable std::mutex mutex_;
  MvMaintenanceRun last_;
  std::string nextStartedBy_ = "request";
  std::string lastLine_;
  Clock::time_point scheduleBase_ = Clock::now();
};

// The maintenance panel's window with every line also noted in record.
ConsoleWindowHandle MvTapMaintenanceLines(MvMaintenanceRecord& record, ConsoleWindowHandle inner);
