/*
 * Splits a name file into records by scanning one block at a time for a separator. ReadNameRecord
 * advances pos_ itself, and AtEnd loads the next block once pos_ reaches end_, so AtEnd has to
 * come before each read that may cross a block edge.
 */
#include "apps/mvapmaint/mvnamerecord.h"

bool MvNameFileReader::Refill() {
  pos_ = 0;
  end_ = std::fread(block_, 1, sizeof block_, file_);
  return end_ > 0;
}

bool MvNameFileReader::AtEnd() { return pos_ == end_ && !Refill(); }

size_t ReadNameRecord(std::vector<uint8_t>& buffer, MvNameFileReader& file) {
  buffer.clear();
  bool overlong = false;
  for (;;) {
    if (file.AtEnd()) return 0;
    const uint8_t* begin = file.block_ + file.pos_;
    const uint8_t* end = file.block_ + file.end_;
    const uint8_t* p = begin;
    while (p != end && (*p | 0x02) != '>') ++p;  // '<' (0x3C) and '>' (0x3E) differ only in bit 1
    const uint8_t* stop = p != end ? p + 1 : end;
    // The 8 bytes after the separator count too, so name and separator together may take at most
    // 65528 bytes.
    if (!overlong && buffer.size() + static_cast<size_t>(stop - begin) + 8 > kMaxNameRecordLength) {
      overlong = true;
      buffer.clear();
    }
    if (!overlong) buffer.insert(buffer.end(), begin, stop);
    file.pos_ += static_cast<size_t>(stop - begin);
    if (p == end) continue;
    if (!overlong) break;
    // These bytes are binary and may hold 0x3C or 0x3E, which the scan would take for a separator.
    for (int i = 0; i < 8 && !file.AtEnd(); ++i) ++file.pos_;  // pass over its offset and size
    overlong = false;
  }
  const size_t length = buffer.size() + 8;
  if (file.end_ - file.pos_ >= 8) {
    buffer.insert(buffer.end(), file.block_ + file.pos_, file.block_ + file.pos_ + 8);
    file.pos_ += 8;
    return length;
  }
  // The 8 bytes may straddle two blocks: with 3 left here, AtEnd refills and the other 5 come from
  // the next block.
  buffer.resize(length, 0);
  for (size_t i = length - 8; i < length && !file.AtEnd(); ++i) buffer[i] = file.block_[file.pos_++];
  return length;
}
