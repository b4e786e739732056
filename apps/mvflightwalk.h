#pragma once
// One cycle of a cycle-loop service with its records' probes in flight together (MvProbeFlight).
//
// Records enter in list order while fewer than the window are being probed; their answers arrive in
// any order and wait (at most kMostWaiting of them) until every record before them is finished, so
// the records are finished (their writes and console lines) in record order, each as soon as its own
// probes and those of the records before it are done. So every record gets what the one-at-a-time
// walk gives it, a dead machine holds back only the lines behind it, not the probes, and with a
// window of 1 the walk is one record at a time. The record count is asked afresh after every record
// that enters.
//
// A stop request lets no new record enter. By default the records already in flight are then
// finished, in record order, as a machine being probed is finished first one at a time (their
// probes run together, so this takes at most one probe's limits); during the process's shut-down,
// or where the walk says so, they are dropped at once instead.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include "apps/mvservice.h"
#include "netutils/mvnupinger/mvprobeflight.h"
#include "platform/shutdown_wait.h"

template <typename Job>
struct MvFlightWalk {
  std::function<uint32_t()> recordCount;
  // Reads record index as it enters: what the finish needs (job) and what to probe (request).
  std::function<void(uint32_t index, Job& job, MvProbeRequest& request)> enter;
  // The record's writes and line, with its probes' answer.
  using Finish = std::function<void(uint32_t index, const Job& job, const MvProbeAnswer& answer)>;
  Finish finish;
  // When set, a record enters only once this says it may (the walk waits for it meanwhile).
  std::function<bool(uint32_t index)> mayEnter = nullptr;
  // When set, called at the record's turn (every record before it finished), before its probes are
  // waited for: false when the record is done without them (its probes are dropped).
  std::function<bool(uint32_t index, Job& job)> turn = nullptr;
  // False: a stop drops the records in flight instead of finishing them.
  bool finishInFlightOnStop = true;
};

// The number of records probed together: moravel.ini's ProbesInFlight, at most
// MvProbeLimits::recordsInFlight, at least 1.
size_t FlightWindow();

// False when it ended on a stop request.
template <typename Job>
bool WalkCycleInFlight(MvService& service, MvProbeFlight& flight, const MvFlightWalk<Job>& walk) {
  constexpr int kStopCheckMs = 20;
  constexpr size_t kMostWaiting = 16384;  // answered records behind a slow one, in memory
  const size_t window = FlightWindow();
  std::deque<std::pair<uint32_t, Job>> jobs;  // in step with the flight's records
  uint32_t next = 0;
  MvProbeAnswer answer;
  bool turnTaken = false;  // the front record's turn has been called
  bool stopped = false;
  for (;;) {
    if (!stopped && service.IsStopRequested()) stopped = true;
    if (stopped && (!walk.finishInFlightOnStop || mvplat::ShutdownInProgress() || jobs.empty())) {
      flight.Abandon();
      return false;
    }
    if (walk.turn && !jobs.empty() && !turnTaken) {
      turnTaken = true;
      if (!walk.turn(jobs.front().first, jobs.front().second)) {
        flight.DropOldest();
        jobs.pop_front();
        turnTaken = false;
        continue;
      }
    }
    // What is ready at the front is finished before anything more enters.
    if (!jobs.empty() && flight.TakeOldest(&answer, 0)) {
      walk.finish(jobs.front().first, jobs.front().second, answer);
      jobs.pop_front();
      turnTaken = false;
      continue;
    }
    const bool more = !stopped && next < walk.recordCount();
    const bool held = more && walk.mayEnter && !walk.mayEnter(next);
    if (held && jobs.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kStopCheckMs));
      continue;
    }
    if (!held && more && flight.Probing() < window && jobs.size() < window + kMostWaiting) {
      service.BeforeRecord();
      Job job{};
      MvProbeRequest request;
      walk.enter(next, job, request);
      flight.Enter(request);
      jobs.emplace_back(next, std::move(job));
      ++next;
      continue;
    }
    if (jobs.empty()) return !stopped;
    if (!flight.TakeOldest(&answer, kStopCheckMs)) continue;
    walk.finish(jobs.front().first, jobs.front().second, answer);
    jobs.pop_front();
    turnTaken = false;
  }
}
