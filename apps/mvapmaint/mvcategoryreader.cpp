/*
 * Walks a machine's name records one per call, moving pos_ behind each, and carries the directory
 * of the current run over to the records that store offset 0.
 */
#include "apps/mvapmaint/mvcategoryreader.h"

#include <cstring>

#include "platform/byte_order.h"

bool ParseCategoryDirRecord(const uint8_t* dirs, size_t size, size_t offset, CategoryDirRecord* out) {
  if (offset >= size) return false;
  const auto* nul = static_cast<const uint8_t*>(std::memchr(dirs + offset, 0, size - offset));
  if (nul == nullptr) return false;
  const size_t pathEnd = static_cast<size_t>(nul - dirs);
  if (size - pathEnd < kCategoryDirTail) return false;
  out->path = std::string_view(reinterpret_cast<const char*>(dirs + offset), pathEnd - offset);
  out->isLast = dirs[pathEnd + 1] == kNameEndMark;
  out->nameOffset = mvplat::GetLe32(dirs + pathEnd + 2);
  out->end = pathEnd + kCategoryDirTail;
  return true;
}

bool MvCategoryPartReader::Next(CategoryNameEntry* out) {
  if (done_) return false;
  out->position = pos_;
  if (!ParseNameRecord(names_, namesSize_, &pos_, &out->record)) {
    // Setting done_ too makes later calls return false without parsing at the damaged place again.
    done_ = true;
    truncated_ = true;
    return false;
  }
  // The first record begins a run even with offset 0, which is a real position when its dir record
  // opens the dir file.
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
