// Arbitrary text as the two operator lists: every entry keeps its fields within their limits and
// the lists never hold more entries than the text has lines.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "apps/mvapmaint/mvoperatorlists.h"

namespace {
FILE* OpenBytes(const uint8_t* data, size_t size) {
  return size == 0 ? std::fopen("/dev/null", "r") : fmemopen(const_cast<uint8_t*>(data), size, "r");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = OpenBytes(data, size);
  if (file == nullptr) std::abort();
  const std::vector<ValidExceptionEntry> valid = ReadValidExceptions(file);
  rewind(file);
  const std::vector<MachineExceptionEntry> machines = ReadMachineExceptions(file);
  std::fclose(file);

  // Every entry line is at least one byte of input (its line end or a character).
  if (valid.size() * 3 > size || machines.size() * 2 > size) std::abort();
  for (const ValidExceptionEntry& e : valid)
    if (e.key.size() > 127 || e.name.size() > 19) std::abort();
  for (const MachineExceptionEntry& e : machines)
    if (e.key.size() > 127 || e.name.size() > 127) std::abort();
  return 0;
}
