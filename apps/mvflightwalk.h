#pragma once
// One cycle of a cycle-loop service with its records' probes in flight together (MvProbeFlight).
//
// Records enter in list order while fewer than the window are being probed; their answers arrive in
// any order and wait (at most kMostWaiting of them) until every record before them is finished, so
// the records are finished (their writes and console lines) in record order, each as soon as its own
// probes and those of the records before it are done. So every record gets what the one-at-a-time
// walk gives it, a dead machine holds back only the lines behind it, not the probes, and with a
// window of 1 the walk is one record at a time. The record count is asked afresh after every record that enters. A stop request ends the
// waits in flight at once and is honoured before the next record enters or is finished.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include "apps/mvservice.h"
#include "netutils/mvnupinger/mvprobeflight.h"

template <typename Job>
struct MvFlightWalk {
  std::function<uint32_t()> recordCount;
  // Reads record index as it enters: what the finish needs (job) and what to probe (request).
  std::function<void(uint32_t index, Job& job, MvProbeRequest& request)> enter;
  // The record's writes and line, with its probes' answer.
  std::function<void(uint32_t index, const Job& job, const MvProbeAnswer& answer)> finish;
  // When set, a record enters only once this says it may (the walk waits for it meanwhile).
  std::function<bool(uint32_t index)> mayEnter = nullptr;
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
  for (;;) {
    if (service.IsStopRequested()) {
      flight.Abandon();
      return false;
    }
    // What is ready at the front is finished before anything more enters.
    if (!jobs.empty() && flight.TakeOldest(&answer, 0)) {
      walk.finish(jobs.front().first, jobs.front().second, answer);
      jobs.pop_front();
      continue;
    }
    const bool more = next < walk.recordCount();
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
    if (jobs.empty()) return true;
    if (!flight.TakeOldest(&answer, kStopCheckMs)) continue;
    walk.finish(jobs.front().first, jobs.front().second, answer);
    jobs.pop_front();
  }
}
