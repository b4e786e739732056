#pragma once
// The common frame of the five background services: flags, worker thread, console output and the
// cycle loop shared by the ping, index and IP map services.
//
// Thread contract: Enable, Reset, StartThread, RequestStop, SetConsoleWindow and Join are called by
// the controlling threads (the window's thread, the maintenance run); Print and Clear by the worker.
// The flags are atomics: running is raised before the worker is launched and cleared by the worker
// as it ends, stop is raised by RequestStop and cleared by the worker.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/console_window.h"

enum ServiceId : int {
  SID_PING = 0,
  SID_INDEX = 2,
  SID_IPMAP = 4,
  SID_MAINT = 5,
  SID_SEARCH_MONITOR = 7,
};

class MvService : public ConsoleSink {
 public:
  MvService() = default;
  ~MvService() override;
  MvService(const MvService&) = delete;
  MvService& operator=(const MvService&) = delete;

  virtual void Enable();
  virtual void Reset();
  // Launches the service's worker unless one is running.
  virtual void StartThread() = 0;
  // Raises the stop flag, but only while running and not already stopping.
  virtual void RequestStop();
  void Print(const char* text) override;
  void Clear() override;
  // As Print; false when the console window refused the line (it is gone), so that a caller whose
  // line must not be lost can keep what it shows. True once the line is queued for the panel (or
  // there is no console window, where Print does nothing).
  bool PrintQueued(const char* text);

  void SetConsoleWindow(ConsoleWindowHandle window);
  // Shut-down: a Print or Clear waiting on the console window, and every later one, returns at once.
  void ReleaseConsoleWaiters();
  bool IsRunning() const { return running_.load(); }
  bool IsStopRequested() const { return stop_.load(); }
  bool IsEnabled() const { return enabled_.load(); }
  // Waits until the worker thread (if any) has ended. Used at shut-down before the views go.
  void Join();

  // Worker side: the body calls this as its last action (clears running, then stop).
  void FinishWorker();

  // Called by the cycle walks before each record they take: runs the hook the host set (it says
  // once per worker that a machine file was shrunk under its mapping). The hook is set once, before
  // any worker runs.
  void SetRecordHook(std::function<void(MvService&)> hook);
  void BeforeRecord();
  // Worker side: what the hook has reported in this worker's life (bits of its own choosing).
  unsigned& ReportedFiles() { return reportedFiles_; }

 protected:
  // The one way a service launches its body: does nothing while running; otherwise raises the
  // running flag first, then starts the thread (a failed launch leaves the service idle).
  void LaunchWorker(void (*body)(MvService* service));

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::mutex windowMutex_;
  ConsoleWindowHandle window_;
  std::mutex threadMutex_;
  std::thread worker_;
  std::function<void(MvService&)> recordHook_;
  unsigned reportedFiles_ = 0;  // the worker's own, reset as a worker is launched
};

// What a cycle-loop service plugs into the shared frame.
struct MvCycleLoop {
  const char* firstStopLine = "";   // printed when a stop is seen between records
  const char* secondStopLine = "";  // printed when a stop is seen after the pause
  const char* debugStartLine = "";
  const char* debugHaltLine = "";
  int pauseSteps = 0;               // pause between cycles, in steps of the pause step (500 ms)
  bool lowestPriority = false;      // index service: run below normal priority
  bool onePastCount = false;        // index service: each cycle ends with one step that finds no record
  std::function<uint32_t()> recordCount = nullptr;       // asked afresh after every record
  std::function<void(uint32_t index)> workOn = nullptr;  // the per-record work (fetches record index itself)
  // When set, walks one whole cycle in place of the record-by-record steps above; false when it
  // stopped on a stop request (the frame then prints the first stop line).
  std::function<bool()> walkCycle = nullptr;
};

// Runs the cycle loop on the calling worker thread until a stop is requested, then ends the worker.
// pauseStepMs: one step of the pause between cycles (the host's timings).
void RunCycleLoop(MvService& service, const MvCycleLoop& loop, int pauseStepMs);
