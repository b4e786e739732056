#pragma once
// The machine map (data/ValidMachineMap.dat) as the tools read, change and write it: 116-byte
// MachineMapRecords (store/mvrecords.h) back to back, MapIndex equal to the record's position.
//
// Reading checks every record (apps/mvrecordcheck.h). A map that cannot be taken as it is (a
// trailing partial record, a record that is not sound) is refused for changes; duplicates and a
// MapIndex that is not the position are reported, and changes renumber MapIndex. Writing makes a
// new file and renames it over the map, so that a console that maps the old one keeps its whole
// view.
#include <cstdint>
#include <string>
#include <vector>

#include "store/mvrecords.h"

namespace mvmap {

struct MapProblem {
  uint64_t offset;   // byte offset in the file
  std::string what;
  bool blocking;     // the map cannot be changed until it is mended
};

class MachineMap {
 public:
  // Reads path. A missing file is an empty map. False (why set) when the file cannot be read.
  bool Load(const std::string& path, std::string* why);
  // The same from the file's bytes.
  void Parse(const std::string& bytes);
  const std::vector<MachineMapRecord>& Records() const { return records_; }
  const std::vector<MapProblem>& Problems() const { return problems_; }
  bool Blocked() const;

  // Position of the record with this host-order address, or -1.
  int Find(uint32_t address) const;
  // A new record: the dotted address, scanFlag, every other field zero (MapIndex set on Save).
  void Add(uint32_t address, int32_t scanFlag);
  MachineMapRecord& At(size_t n) { return records_[n]; }
  void Remove(size_t n) { records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(n)); }

  // Renumbers MapIndex and writes the map by rename. False (why set) when it cannot be written.
  bool Save(const std::string& path, std::string* why);

 private:
  std::vector<MachineMapRecord> records_;
  std::vector<MapProblem> problems_;
};

// The scan flag's name in mvmap's table and options.
const char* ScanFlagName(int32_t flag);

}  // namespace mvmap
