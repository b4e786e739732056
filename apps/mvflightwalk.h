#pragma once
// One cycle of a cycle-loop service with its records' probes in flight together (MvProbeFlight).
//
// Records enter in list order while fewer than the window are in flight; the oldest is finished
// (its record writes and its console line) as soon as its probes are done, and then the next record
// enters. So every record gets what the one-at-a-time walk gives it, and its lines come in record
// order. The record count is asked afresh after every record that enters. A stop request ends the
// waits in flight at once and is honoured before the next record enters or is finished.
#include <cstdint>
#include <deque>
#include <functional>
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
};

// The number of records in flight: MvProbeLimits::recordsInFlight, at least 1 and at most 256.
size_t FlightWindow();

// False when it ended on a stop request.
template <typename Job>
bool WalkCycleInFlight(MvService& service, MvProbeFlight& flight, const MvFlightWalk<Job>& walk) {
  constexpr int kStopCheckMs = 20;
  const size_t window = FlightWindow();
  std::deque<std::pair<uint32_t, Job>> jobs;  // in step with the flight's records
  uint32_t next = 0;
  for (;;) {
    if (service.IsStopRequested()) {
      flight.Abandon();
      return false;
    }
    if (jobs.size() < window && next < walk.recordCount()) {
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
    MvProbeAnswer answer;
    if (!flight.TakeOldest(&answer, kStopCheckMs)) continue;
    walk.finish(jobs.front().first, jobs.front().second, answer);
    jobs.pop_front();
  }
}
