#pragma once
// One data file mapped whole, read/write, under its shared name (see platform/shared_mapping.h).
#include <cstdint>

#include "platform/shared_mapping.h"

class MvMappedFile {
 public:
  // Opens an existing file and maps it whole under mappingName; true when the view exists.
  bool Open(const char* fileName, const char* mappingName);
  void Flush() { mapping_.Flush(); }
  void Close() { mapping_.Close(); }
  void* View() const { return mapping_.View(); }
  // File size in bytes (low 32 bits).
  uint32_t FileSize() const { return static_cast<uint32_t>(mapping_.Size()); }

 private:
  mvplat::SharedMapping mapping_;
};
