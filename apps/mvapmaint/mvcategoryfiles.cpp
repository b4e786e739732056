/*
 * Encodes and reads the links between a category's two files: a dir record holds the position of
 * its run's first name record, which in turn holds the position of the dir record. The parser
 * finds the fixed tail by the 0x00 that ends the path, and the part reader looks up a directory
 * only where a run begins.
 */
#include "apps/mvapmaint/mvcategoryfiles.h"

#include <cstring>

#include "platform/byte_order.h"

void EncodeCategoryDirTail(uint8_t* tail, uint32_t nameOffset) {
  tail[0] = kDirEntryEnd;
  tail[kCategoryDirTailSeparator] = kNameSeparator;
  mvplat::PutLe32(tail + kCategoryDirTailNameOffset, nameOffset);
}

bool ParseCategoryDirRecord(const uint8_t* dirs, size_t size, size_t offset, CategoryDirRecord* out) {
  if (offset >= size) return false;
  const auto* nul = static_cast<const uint8_t*>(std::memchr(dirs + offset, 0, size - offset));
  if (nul == nullptr) return false;
  const size_t pathEnd = static_cast<size_t>(nul - dirs);
  // The tail includes the 0x00: a path ending at position 20 of 25 bytes leaves 5, one too few,
  // and the record is refused.
  if (size - pathEnd < kCategoryDirTail) return false;
  out->path = std::string_view(reinterpret_cast<const char*>(dirs + offset), pathEnd - offset);
  out->isLast = dirs[pathEnd + kCategoryDirTailSeparator] == kNameEndMark;
  out->nameOffset = mvplat::GetLe32(dirs + pathEnd + kCategoryDirTailNameOffset);
  out->end = pathEnd + kCategoryDirTail;
  return true;
}

bool MvCategoryPartReader::Next(CategoryNameEntry* out) {
  if (done_) return false;
  out->position = pos_;
  if (!ParseNameRecord(names_, namesSize_, &pos_, &out->record)) {
    done_ = true;
    truncated_ = true;
    return false;
  }
  out->runStart = first_ || out->record.dirOffset != 0;
  if (out->runStart) {
    dirRecord_ = out->record.dirOffset;
    dirFound_ = ParseCategoryDirRecord(dirs_, dirsSize_, dirRecord_, &dir_);
  }
  first_ = false;
  out->dirRecord = dirRecord_;
  out->directoryFound = dirFound_;
  out->directory = dirFound_ ? dir_.path : std::string_view();
  if (out->record.isLast) done_ = true;
  return true;
}
