// Feeds arbitrary bytes as a search monitor slot (no terminators guaranteed) to the line builder.
#include <cstdint>
#include <cstring>

#include "apps/mvsearchmonitorline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SearchMonitorSlot slot;
  std::memset(&slot, 0, sizeof slot);
  std::memcpy(&slot, data, size < sizeof slot ? size : sizeof slot);
  char line[kSearchMonitorLineSize];
  FormatSearchMonitorLine(slot, line);
  const size_t len = strnlen(line, sizeof line);
  if (len == sizeof line || len < 6 || line[len - 1] != '\n') __builtin_trap();
  return 0;
}
