/*
 * Keeps a window of probes in flight and takes their answers strictly in the order they were
 * entered, so a queue of addresses kept beside the flight is enough to tell whose answer came.
 * Each turn tops up the window, waits briefly for the oldest probe and reports progress, even when
 * nothing came. The finds are sorted once, at the end.
 */
#include "tools/mvmap/mvmapscan.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "netutils/mvnupinger/mvprobeflight.h"
#include "tools/common/mvaddressrange.h"

namespace mvmap {
namespace {
constexpr int kLookupThreads = 16;
constexpr int kWaitMs = 200;  // between progress reports
}  // namespace

bool ScanAddresses(const std::vector<uint32_t>& addresses, const std::function<void(size_t, size_t)>& progress,
                   std::vector<ScanFind>* finds) {
  MvProbeFlight flight(kLookupThreads);
  if (!flight.CanEcho()) return false;
  // The lower bound of 1 matters: with 0 no probe would be entered and the loop below would not
  // end.
  const size_t most = static_cast<size_t>(std::clamp(MvNuPinger::Limits().recordsInFlight, 1, 256));
  std::deque<uint32_t> entered;  // in flight, oldest first
  size_t next = 0;
  size_t probed = 0;
  while (probed < addresses.size()) {
    while (next < addresses.size() && flight.InFlight() < most) {
      MvProbeRequest request;
      const std::string text = AddressText(addresses[next]);
      std::memcpy(request.address, text.c_str(), text.size() + 1);
      request.echo = true;
      request.reverse = true;
      request.netbiosWhenAnswered = true;
      flight.Enter(request);
      entered.push_back(addresses[next++]);
    }
    MvProbeAnswer answer;
    // A timeout leaves the queue untouched, so the same address is still in front on the next
    // turn.
    if (flight.TakeOldest(&answer, kWaitMs)) {
      const uint32_t address = entered.front();
      entered.pop_front();
      ++probed;
      if (answer.answered) {
        ScanFind find{address, {}, {}};
        if (answer.hostFound) find.hostName = answer.hostName;
        if (answer.netbiosAnswered) find.machineName = answer.netbiosName;
        finds->push_back(std::move(find));
      }
    }
    progress(probed, finds->size());
  }
  std::sort(finds->begin(), finds->end(), [](const ScanFind& a, const ScanFind& b) { return a.address < b.address; });
  return true;
}

}  // namespace mvmap
