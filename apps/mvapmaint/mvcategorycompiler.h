#pragma once
// The compile of machines' index file pairs into the twelve category files.
//
// Each name record goes to the name file of its category with its directory offset rewritten: the
// first record of a directory run carries the offset of the run's record in the category dir file,
// every further record 0. Each directory record carries the offset of its run's first name record.
// After each machine the last record of each category (name and dir file) carries '>'.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "apps/mvapmaint/mvappendfile.h"
#include "store/mvrecords.h"

class MvCategoryCompiler {
 public:
  MvCategoryCompiler() = default;
  MvCategoryCompiler(const MvCategoryCompiler&) = delete;
  MvCategoryCompiler& operator=(const MvCategoryCompiler&) = delete;

  // Allocates the window on the directory file (zero-filled), 10 MB unless told otherwise. A
  // directory file is read through it piece by piece, never held whole, so the memory of a compile
  // does not grow with the file. False when the memory is not there.
  static constexpr size_t kDirBufferSize = 0xA00000;
  // A directory path longer than this is taken cut (no real path comes near it).
  static constexpr size_t kMaxDirectoryPath = 64 * 1024;
  bool AllocateBuffer(size_t size = kDirBufferSize);

  // Begins the twelve new files in directory (the earlier ones stay in place until Close). False
  // when one cannot be created: then none is held and failedFile names the first that failed.
  bool Create(const char* directory, const char** failedFile);
  // Compiles one machine's pair (both open, binary) and completes its record: start offsets and
  // statistics. False, with nothing written, when either file is empty.
  bool CompileMachine(SearchMachineRecord& record, FILE* dirFile, FILE* nameFile);
  // Finishes the twelve files and renames them over the earlier ones. False when a write failed:
  // then the earlier twelve are left as they were.
  bool Close();
  // Finishes the twelve files beside the earlier ones (".new"), durable, for a switch of the whole
  // generation (mvgeneration.h), and lets go of them. False when a write failed: then the new files
  // are removed.
  bool FinishForSwitch();
  // Drops the twelve new files; the earlier ones are left as they were.
  void Abandon();
  // After a failed Create or Close: the file that failed first and the system's error number.
  const char* FailedFile() const { return failedFile_; }
  int FailedError() const { return failedError_; }

 private:
  // The directory path at offset of the machine's directory file (up to its 0x00 or the file's
  // end), read into the window when it is not there yet.
  std::string_view DirectoryAt(FILE* dirFile, uint32_t offset);
  // Notes the first file (of the twelve, by index into kCategoryFiles) that failed.
  bool FinishAll();
  void NoteFailure(int file, int error);

  MvAppendFile names_[SC_COUNT];
  MvAppendFile dirs_[SC_COUNT];
  std::vector<uint8_t> dirBuffer_;  // a window on the machine's directory file
  uint64_t dirSize_ = 0;            // of the whole file
  uint64_t windowStart_ = 0;        // the file position of dirBuffer_[0]
  size_t windowUsed_ = 0;           // bytes of the file in dirBuffer_
  std::vector<uint8_t> record_;
  std::string directory_;  // of the twelve, with a trailing '/' (SyncDirectoryOf flushes it)
  const char* failedFile_ = nullptr;
  int failedError_ = 0;
};
