#pragma once
// The system clock as 32-bit seconds since 1970. Tests may replace it to move time.
#include <cstdint>

namespace mvplat {

using TimeSource = int32_t (*)();

int32_t NowSeconds();
// nullptr restores the real clock. Returns the previous source.
TimeSource SetTimeSourceForTests(TimeSource source);

}  // namespace mvplat
