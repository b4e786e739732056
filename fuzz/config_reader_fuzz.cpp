// Feeds arbitrary bytes as moravel.ini to the setting-line reader.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "apps/mvservicehost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (file == nullptr) return 0;
  char key[256];
  char value[256];
  // Each call consumes at least one byte or reports the end, so the loop is bounded by the size.
  for (size_t lines = 0; lines <= size + 1; ++lines) {
    MvServiceHost::ReadConfigLine(file, key, value);
    if (strnlen(key, sizeof key) == sizeof key || strnlen(value, sizeof value) == sizeof value) __builtin_trap();
    if (key[0] == '\0') break;
  }
  std::fclose(file);
  return 0;
}
