/*
 * Sizes the probe window from two limits.
 */
#include "apps/mvflightwalk.h"

#include <algorithm>

#include "apps/mvservicehost.h"

size_t FlightWindow() {
  const int wanted = std::min(MvHost().ProbesInFlight(), MvNuPinger::Limits().recordsInFlight);
  // A window of 0 would end the walk with no record entered.
  return static_cast<size_t>(std::clamp(wanted, 1, kMostProbesInFlight));
}
