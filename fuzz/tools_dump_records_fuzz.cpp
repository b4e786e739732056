// mvdump's readers of the fixed-record files on arbitrary bytes: the first byte picks the kind
// (machine map, search machine database, control block, search monitor slots), the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/mvdump/mvdumpformats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  mvdump::DumpOutput out((data[0] & 0x10) != 0, nullptr, nullptr);
  const mvdump::Bytes file{&bytes, "file.dat"};
  switch (data[0] % 4) {
    case 0: mvdump::DumpMachineMap(file, out); break;
    case 1: mvdump::DumpSearchMachineDb(file, out); break;
    case 2: mvdump::DumpControl(file, out); break;
    default: mvdump::DumpSearchMonitor(file, out); break;
  }
  return 0;
}
