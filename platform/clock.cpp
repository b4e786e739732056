/*
 * Answers from the source function held in an atomic pointer, or from std::time cut to 32 bits
 * while that is null.
 */
#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace mvplat {
namespace {
std::atomic<TimeSource> g_source{nullptr};
}

int32_t NowSeconds() {
  if (TimeSource source = g_source.load()) return source();
  return static_cast<int32_t>(std::time(nullptr));
}

TimeSource SetTimeSourceForTests(TimeSource source) { return g_source.exchange(source); }

}  // namespace mvplat
