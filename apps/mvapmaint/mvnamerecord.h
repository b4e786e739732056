#pragma once
// Sequential reading of a machine's name file (.tmn), one name record at a time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// A block-buffered reader over an open name file (binary).
class MvNameFileReader {
 public:
  explicit MvNameFileReader(FILE* file) : file_(file) {}
  MvNameFileReader(const MvNameFileReader&) = delete;
  MvNameFileReader& operator=(const MvNameFileReader&) = delete;

  // True when no byte is left.
  bool AtEnd();

 private:
  friend size_t ReadNameRecord(std::vector<uint8_t>& buffer, MvNameFileReader& file);
  bool Refill();

  FILE* file_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint8_t block_[64 * 1024];
};

// Longest record kept: far beyond any real file name, so that a name file without separators
// cannot make the buffer grow without bound.
constexpr size_t kMaxNameRecordLength = 64 * 1024;

// Reads the next record into buffer: the name up to and including the first '<' or '>', then the
// 8 bytes of directory offset and size (those the end of the file withholds read as 0). Returns the
// record's length, or 0 at the end of the file or when it ends before a separator. The buffer
// grows to fit a record longer than 256 bytes; a record longer than kMaxNameRecordLength is passed
// over and the next one read.
size_t ReadNameRecord(std::vector<uint8_t>& buffer, MvNameFileReader& file);
