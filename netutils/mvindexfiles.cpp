#include "netutils/mvindexfiles.h"

#include <cerrno>
#include <cstring>

#include "netutils/mvindexpath.h"
#include "platform/byte_order.h"
#include "platform/text.h"

using mvplat::GetLe32;
using mvplat::PutLe32;

uint32_t WriteDirEntry(const char* path, FILE* dirFile) {
  const long position = std::ftell(dirFile);
  std::fwrite(path, 1, std::strlen(path) + 1, dirFile);  // the path and its 0x00
  return static_cast<uint32_t>(position);
}

void WriteNameRecord(const char* name, uint32_t dirOffset, uint32_t size, FILE* nameFile) {
  std::fwrite(name, 1, std::strlen(name), nameFile);
  uint8_t tail[kNameRecordTail];
  tail[0] = kNameSeparator;
  PutLe32(tail + 1, dirOffset);
  PutLe32(tail + 5, size);
  std::fwrite(tail, 1, sizeof tail, nameFile);
}

void WriteEndMark(FILE* nameFile) {
  // fseek fails on a file shorter than 9 bytes; the position then stays at the end (the start of
  // an empty file).
  (void)std::fseek(nameFile, -static_cast<long>(kNameRecordTail), SEEK_END);
  std::fputc(kNameEndMark, nameFile);
}

size_t FindNameSeparator(const uint8_t* data, size_t from, size_t dataSize) {
  // Eight bytes at a time: '<' (0x3C) and '>' (0x3E) differ only in bit 1, so a byte is either of
  // them exactly when (byte | 0x02) ^ 0x3E is zero.
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  constexpr uint64_t kBit1 = 0x0202020202020202u;
  constexpr uint64_t kEnd = 0x3E3E3E3E3E3E3E3Eu;
  size_t i = from;
  while (dataSize - i >= 8) {
    uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    const uint64_t x = (word | kBit1) ^ kEnd;
    if (((x - kOnes) & ~x & kHighs) != 0) break;  // some byte of the eight is a separator
    i += 8;
  }
  while (i < dataSize && (data[i] | 0x02) != kNameEndMark) ++i;
  return i;
}

bool ParseNameRecord(const uint8_t* data, size_t dataSize, size_t* pos, NameRecord* out) {
  const size_t start = *pos;
  if (start >= dataSize) return false;
  const size_t sep = FindNameSeparator(data, start, dataSize);
  if (sep == dataSize || dataSize - sep < kNameRecordTail) return false;
  out->name = reinterpret_cast<const char*>(data + start);
  out->nameLength = sep - start;
  out->isLast = data[sep] == kNameEndMark;
  out->dirOffset = GetLe32(data + sep + 1);
  out->size = GetLe32(data + sep + 5);
  *pos = sep + kNameRecordTail;
  return true;
}

bool DeleteIndexFiles(const char* dataDirectory, const char* machineName, size_t nameFieldSize) {
  char path[512];
  if (!BuildIndexFilePath(path, sizeof path, dataDirectory, machineName, nameFieldSize, kDirectoryFileExtension)) return false;
  std::remove(path);
  if (!BuildIndexFilePath(path, sizeof path, dataDirectory, machineName, nameFieldSize, kNameFileExtension)) return false;
  std::remove(path);
  return true;
}
