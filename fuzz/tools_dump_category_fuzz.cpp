// mvdump's category reader on arbitrary bytes: the first two bytes say where the input is split into
// the name file, the dir file and the search machine database (absent when the third byte is odd),
// the fourth which category is read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "store/mvrecords.h"
#include "tools/mvdump/mvdumpformats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 4), size - 4);
  const size_t first = rest.size() * data[0] / 255;
  const size_t second = first + (rest.size() - first) * data[1] / 255;
  const std::string names = rest.substr(0, first);
  const std::string dirs = rest.substr(first, second - first);
  const std::string db = rest.substr(second);
  mvdump::DumpOutput out(false, nullptr, nullptr);
  mvdump::DumpCategory(data[3] % SC_COUNT, {&names, "musicname.dat"}, {&dirs, "musicdir.dat"},
                       {(data[2] & 1) != 0 ? nullptr : &db, "SearchMachineDB.dat"}, out);
  return 0;
}
