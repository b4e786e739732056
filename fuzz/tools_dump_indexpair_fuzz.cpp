// mvdump's index pair reader on arbitrary bytes: the first byte says where the input is split into
// the directory file and the name file, the second whether JSON is written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/mvdump/mvdumpformats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t split = rest.size() * data[0] / 255;
  const std::string dirs = rest.substr(0, split);
  const std::string names = rest.substr(split);
  mvdump::DumpOutput out((data[1] & 1) != 0, nullptr, nullptr);
  mvdump::DumpIndexPair({&dirs, "M.tmd"}, {&names, "M.tmn"}, out);
  return 0;
}
