/*
 * Judges an index file pair by the two sizes and one byte from each file, without reading the
 * rest.
 */
#include "apps/mvapmaint/mvindexpaircheck.h"

#include <sys/types.h>

namespace {
off_t SizeOf(FILE* file) {
  // A failed seek or tell gives 0, which CheckIndexPair reports as kEmpty.
  if (fseeko(file, 0, SEEK_END) != 0) return 0;
  const off_t size = ftello(file);
  return size < 0 ? 0 : size;
}

int ByteAt(FILE* file, off_t position) {
  if (fseeko(file, position, SEEK_SET) != 0) return EOF;
  return std::fgetc(file);
}
}  // namespace

IndexPairState CheckIndexPair(FILE* nameFile, FILE* dirFile) {
  const off_t nameSize = SizeOf(nameFile);
  const off_t dirSize = SizeOf(dirFile);
  if (nameSize == 0 || dirSize == 0) return IndexPairState::kEmpty;
  // In a 100-byte name file this is byte 91, just before the last record's 8 bytes of offset and
  // size.
  const int endMark = ByteAt(nameFile, nameSize >= 9 ? nameSize - 9 : 0);
  const int lastDirByte = ByteAt(dirFile, dirSize - 1);
  return endMark == '>' && lastDirByte == 0x00 ? IndexPairState::kValid : IndexPairState::kCorrupt;
}
