#pragma once
// One data file mapped whole, read/write, under its shared name (see platform/shared_mapping.h).
// The view is guarded: a file that another program shrinks reads zeros past its new end, and
// Shrunk() tells the host to leave the lost records alone.
#include <cstdint>

#include "platform/shared_mapping.h"

class MvMappedFile {
 public:
  // Opens an existing file and maps it whole under mappingName; true when the view exists.
  bool Open(const char* fileName, const char* mappingName);
  void Flush() { mapping_.Flush(); }
  void Close() { mapping_.Close(); }
  // Keeps the view; closing it later leaves the shared name to whoever published it since.
  void DisownName() { mapping_.DisownName(); }
  void* View() const { return mapping_.View(); }
  // File size in bytes (low 32 bits), as it was when the file was mapped.
  uint32_t FileSize() const { return static_cast<uint32_t>(mapping_.Size()); }
  bool Shrunk() const { return mapping_.Shrunk(); }

 private:
  mvplat::SharedMapping mapping_;
};
