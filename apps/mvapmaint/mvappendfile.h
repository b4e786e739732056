#pragma once
// An output file written from start to end through a large buffer, whose bytes already written
// can still be changed one at a time (the end marks of the category files).
//
// The file replaces an earlier one of the same name that a front end may have mapped: it is
// written beside it, flushed and renamed over it only when it is complete (store/mvreplace.h), so
// the earlier file is never truncated and stays whole when a write fails.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "store/mvreplace.h"

class MvAppendFile {
 public:
  MvAppendFile() = default;
  ~MvAppendFile() { Abandon(); }
  MvAppendFile(const MvAppendFile&) = delete;
  MvAppendFile& operator=(const MvAppendFile&) = delete;

  // Begins the new file for path (the earlier one stays in place). False when it cannot be
  // created; then nothing is held.
  bool Create(const char* path);
  bool IsOpen() const { return file_.IsOpen(); }
  // The system's error number of the first failure (create, write, close or rename); 0 for none.
  int Error() const { return error_; }
  void Append(const void* data, size_t size) {
    if (size == 0) return;
    if (used_ + size <= capacity_) {  // the common case: room in the buffer
      std::memcpy(buffer_.get() + used_, data, size);
      used_ += size;
      return;
    }
    AppendSlow(data, size);
  }
  // Overwrites the byte at position (below Length()).
  void PatchByte(uint64_t position, uint8_t value);
  uint64_t Length() const { return flushed_ + used_; }
  // Writes what is buffered, flushes the new file and renames it over the earlier one, durably.
  // False when any write failed: then the earlier file is left as it was and the new one removed.
  bool Close();
  // The steps of Close, for files that replace their earlier ones together: Finish writes and
  // flushes the new file to the disk (false when a write failed), Commit renames it into place;
  // the renames are durable once mvstore::SyncDirectoryOf has flushed their directory.
  bool Finish();
  bool Commit();
  // Lets go of a finished new file without renaming or removing it (another step renames it).
  bool LetGo();
  // Drops the new file (open or finished); the earlier file is left as it was.
  void Abandon();

 private:
  void AppendSlow(const void* data, size_t size);
  void Flush();
  void Fail();

  std::string path_;       // the file to replace; empty when no new file is pending
  bool finished_ = false;  // written and flushed, not yet renamed
  mvstore::MvReplacement file_;
  bool failed_ = false;
  int error_ = 0;
  uint64_t flushed_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;  // kept from one file to the next
  size_t capacity_ = 0;                 // 0 while no file is open
  size_t used_ = 0;
};
