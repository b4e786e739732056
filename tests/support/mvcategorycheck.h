#pragma once
// An independent reader of the category files for tests: it walks one machine's part of a
// category byte by byte, as the format is documented, without the system's own readers, and checks
// the links between name records and directory records on the way.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include "apps/mvservicehost.h"
#include "mvtestenv.h"

namespace mvtest {

// One file as the category files describe it: machine, category, directory path, name, size.
using CompiledFile = std::tuple<std::string, int, std::string, std::string, uint32_t>;

inline uint32_t Le32At(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes.at(at + static_cast<size_t>(i)));
  return v;
}

// Reads one machine's part of category c back from the two category files, checking the links
// between name records and directory records on the way.
inline void ReadMachineCategory(const TempDataDir& dir, const SearchMachineRecord& machine, int c,
                         std::set<CompiledFile>& out) {
  if (machine.NameStart[c] == NoOffset) {
    EXPECT_EQ(machine.DirStart[c], NoOffset);
    EXPECT_EQ(machine.CategoryFiles[c], 0);
    return;
  }
  const std::string names = dir.Read(std::string("data/search/") + kCategoryFiles[2 * c].fileName);
  const std::string dirs = dir.Read(std::string("data/search/") + kCategoryFiles[2 * c + 1].fileName);
  size_t pos = machine.NameStart[c];
  std::string path;
  bool first = true;
  uint32_t expectedDir = machine.DirStart[c];
  int count = 0;
  for (;;) {
    const size_t separator = names.find_first_of("<>", pos);
    ASSERT_NE(separator, std::string::npos);
    ASSERT_LE(separator + 9, names.size());
    const uint32_t dirOffset = Le32At(names, separator + 1);
    if (first || dirOffset != 0) {
      EXPECT_EQ(dirOffset, expectedDir);
      const size_t end = dirs.find('\0', dirOffset);
      ASSERT_NE(end, std::string::npos);
      ASSERT_LE(end + 6, dirs.size());
      path = dirs.substr(dirOffset, end - dirOffset);
      EXPECT_EQ(Le32At(dirs, end + 2), pos) << "the directory record names its run's first name record";
      expectedDir = static_cast<uint32_t>(end + 6);
      first = false;
    }
    out.emplace(machine.MachineName, c, path, names.substr(pos, separator - pos), Le32At(names, separator + 5));
    ++count;
    pos = separator + 9;
    if (names[separator] == '>') break;
  }
  EXPECT_EQ(count, machine.CategoryFiles[c]);
  EXPECT_EQ(dirs[expectedDir - 5], '>') << "the machine's last directory record of the category is marked";
}

// Every file of the generation in place (the search machine database and the category files it
// points into), read with the reader above.
inline std::set<CompiledFile> ReadGeneration(const TempDataDir& dir) {
  std::set<CompiledFile> out;
  const std::string database = dir.Read("data/SearchMachineDB.dat");
  EXPECT_EQ(database.size() % sizeof(SearchMachineRecord), 0u);
  for (size_t at = 0; at + sizeof(SearchMachineRecord) <= database.size(); at += sizeof(SearchMachineRecord)) {
    SearchMachineRecord machine;
    std::memcpy(&machine, database.data() + at, sizeof machine);
    for (int c = 0; c < SC_COUNT; ++c) ReadMachineCategory(dir, machine, c, out);
  }
  return out;
}

}  // namespace mvtest
