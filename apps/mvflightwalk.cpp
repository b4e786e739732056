#include "apps/mvflightwalk.h"

size_t FlightWindow() {
  constexpr int kMostInFlight = 256;
  const int wanted = MvNuPinger::Limits().recordsInFlight;
  return static_cast<size_t>(wanted < 1 ? 1 : wanted > kMostInFlight ? kMostInFlight : wanted);
}
