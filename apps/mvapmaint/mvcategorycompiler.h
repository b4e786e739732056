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
#include <vector>

#include "apps/mvapmaint/mvappendfile.h"
#include "store/mvrecords.h"

class MvCategoryCompiler {
 public:
  MvCategoryCompiler() = default;
  MvCategoryCompiler(const MvCategoryCompiler&) = delete;
  MvCategoryCompiler& operator=(const MvCategoryCompiler&) = delete;

  // Allocates the directory buffer (zero-filled), 10 MB unless told otherwise; it grows to fit a
  // larger directory file. False when the memory is not there.
  static constexpr size_t kDirBufferSize = 0xA00000;
  bool AllocateBuffer(size_t size = kDirBufferSize);

  // Begins the twelve new files in directory (the earlier ones stay in place until Close). False
  // when one cannot be created: then none is held and failedFile names the first that failed.
  bool Create(const char* directory, const char** failedFile);
  // Compiles one machine's pair (both open, binary) and completes its record: start offsets and
  // statistics. False, with nothing written, when either file is empty or the directory file
  // cannot be held in memory.
  bool CompileMachine(SearchMachineRecord& record, FILE* dirFile, FILE* nameFile);
  // Finishes the twelve files and renames them over the earlier ones. False when a write failed:
  // then the earlier twelve are left as they were.
  bool Close();
  // Drops the twelve new files; the earlier ones are left as they were.
  void Abandon();
  // After a failed Create or Close: the file that failed first and the system's error number.
  const char* FailedFile() const { return failedFile_; }
  int FailedError() const { return failedError_; }

 private:
  bool LoadDirectoryFile(FILE* dirFile);
  // Notes the first file (of the twelve, by index into kCategoryFiles) that failed.
  void NoteFailure(int file, int error);

  MvAppendFile names_[SC_COUNT];
  MvAppendFile dirs_[SC_COUNT];
  std::vector<uint8_t> dirBuffer_;  // the machine's whole directory file
  size_t dirSize_ = 0;
  std::vector<uint8_t> record_;
  std::string directory_;  // of the twelve, with a trailing '/' (SyncDirectoryOf flushes it)
  const char* failedFile_ = nullptr;
  int failedError_ = 0;
};
