#pragma once
// The category files (data/search/<category>name.dat and <category>dir.dat): their layout, the
// encoding of their records for the compile (mvcategorycompiler.h), and the readers of the search
// front end and the inspector.
//
// Category name file: name records of the NameRecord layout (netutils/mvindexfiles.h). The records
// of one machine are contiguous from its NameStart; its last record of the category carries '>'.
// A record begins a directory run when it is the machine's first or its directory offset is not 0;
// that offset is then the position of the run's DirRecord in the category dir file:
//
//   offset   width  field
//   0        m      the directory's path as in the machine's .tmd file
//   m        1      0x00
//   m + 1    1      '>' in the machine's last directory record of the category, '<' otherwise
//   m + 2    4      uint32 little-endian: position of the run's first name record in the name file
//
// Every reader here reads only inside the bytes it is given: offsets from the file are checked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netutils/mvindexfiles.h"

// Bytes of a DirRecord behind its path: 0x00, separator, name offset.
constexpr size_t kCategoryDirTail = 6;
// Positions in a DirRecord's tail, counted from the 0x00 that ends its path.
constexpr size_t kCategoryDirTailSeparator = 1;
constexpr size_t kCategoryDirTailNameOffset = 2;
// The compile writes each record with '<' and, after each machine, turns the separator of the last
// record of each file into '>': that many bytes before the file's end.
constexpr size_t kCategoryDirEndMarkBack = kCategoryDirTail - kCategoryDirTailSeparator;
constexpr size_t kCategoryNameEndMarkBack = kNameRecordTail;

// The tail of a DirRecord as the compile writes it: 0x00, '<', the run's first name record.
void EncodeCategoryDirTail(uint8_t* tail, uint32_t nameOffset);

struct CategoryDirRecord {
  std::string_view path;
  bool isLast = false;        // separator was '>'
  uint32_t nameOffset = 0;    // the run's first name record
  size_t end = 0;             // position just behind the record
};

// Reads the DirRecord at offset of dirs[0..size). False when it does not fit in the data.
bool ParseCategoryDirRecord(const uint8_t* dirs, size_t size, size_t offset, CategoryDirRecord* out);

// One name record of a machine's part of a category, with the directory it lies in.
struct CategoryNameEntry {
  size_t position = 0;        // of the record in the name file
  NameRecord record;          // dirOffset as stored (0 inside a run)
  bool runStart = false;
  uint32_t dirRecord = 0;     // position in the dir file of its run's DirRecord
  std::string_view directory; // that record's path; empty when the position holds no record
  bool directoryFound = false;
};

// Walks one machine's part of one category from its NameStart to its record with '>'.
class MvCategoryPartReader {
 public:
  MvCategoryPartReader(const uint8_t* names, size_t namesSize, const uint8_t* dirs, size_t dirsSize,
                       uint32_t nameStart)
      : names_(names), namesSize_(namesSize), dirs_(dirs), dirsSize_(dirsSize), pos_(nameStart) {}

  // The next record; false after the part's last record, and at a record that does not fit in
  // the file (then Truncated() is true).
  bool Next(CategoryNameEntry* out);
  bool Truncated() const { return truncated_; }
  // Where the next record would start.
  size_t Position() const { return pos_; }

 private:
  const uint8_t* names_;
  size_t namesSize_;
  const uint8_t* dirs_;
  size_t dirsSize_;
  size_t pos_;
  bool first_ = true;
  bool done_ = false;
  bool truncated_ = false;
  uint32_t dirRecord_ = 0;
  CategoryDirRecord dir_;
  bool dirFound_ = false;
};
