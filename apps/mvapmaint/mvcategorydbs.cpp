// The category compile step of the maintenance run: every machine of the new search machine
// database, in database order, into the twelve new files of data/search.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apps/mvapmaint/mvcategorycompiler.h"
#include "apps/mvapmaint/mvmaint.h"
#include "apps/mvservicehost.h"
#include "netutils/mvindexfiles.h"
#include "netutils/mvindexpath.h"
#include "platform/file_handle.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace {
// Opens a machine's two index files; false (nothing left open) unless both open.
bool OpenIndexPair(const char* dataDirectory, const SearchMachineRecord& record, mvplat::UniqueFile& dirFile,
                   mvplat::UniqueFile& nameFile) {
  char dirPath[kPathSize], namePath[kPathSize];
  if (!BuildIndexFilePath(dirPath, sizeof dirPath, dataDirectory, record.MachineName, sizeof record.MachineName,
                          kDirectoryFileExtension) ||
      !BuildIndexFilePath(namePath, sizeof namePath, dataDirectory, record.MachineName, sizeof record.MachineName,
                          kNameFileExtension))
    return false;
  dirFile.reset(OpenIndexFile(dirPath));
  nameFile.reset(OpenIndexFile(namePath));
  if (dirFile != nullptr && nameFile != nullptr) return true;
  // One of the two may have opened, so both are closed and the caller never holds half a pair.
  dirFile.reset();
  nameFile.reset();
  return false;
}
}  // namespace

// Fills in the start offsets and statistics of records in place, so they match the new files only
// after a return of true. The new files are left beside the earlier ones; putting them in place is
// a separate step.
bool CompileCategoryDatabases(ConsoleSink& console, std::vector<SearchMachineRecord>& records, int* error) {
  MvServiceHost& host = MvHost();
  MvCategoryCompiler compiler;
  if (error != nullptr) *error = 0;
  if (!compiler.AllocateBuffer()) {
    console.Print("&R&*&0& Not enough memory to compile the category databases\n");
    if (error != nullptr) *error = ENOMEM;
    return false;
  }
  mvplat::SleepMs(host.Timings().maintCompileWaitMs);

  char directory[kPathSize];
  const char* failedFile = nullptr;
  // failedFile stays null when the directory path could not be formed, since Create was not
  // reached then. That tells the two failures apart below: ENAMETOOLONG for the path, the
  // compiler's own error for a file.
  if (!DataFilePath(directory, host.DataDirectory(), kCategoryDirectory) ||
      !compiler.Create(directory, &failedFile)) {
    char line[256];
    mvplat::FormatInto(line, sizeof line, "&R&*&0& Couldn't create category database %s: %s\n",
                       failedFile != nullptr ? failedFile : "directory",
                       std::strerror(failedFile != nullptr ? compiler.FailedError() : ENAMETOOLONG));
    console.Print(line);
    if (error != nullptr) *error = failedFile != nullptr ? compiler.FailedError() : ENAMETOOLONG;
    return false;
  }

  // A machine's start offsets are the lengths the category files have when its turn comes, so its
  // records follow those of the machines before it.
  for (SearchMachineRecord& machine : records) {
    SearchMachineRecord* record = &machine;
    char line[128];
    // The explicit length lets a name fill its whole field without a 0x00 behind it.
    mvplat::FormatInto(line, sizeof line, "%.*s: ",
                       static_cast<int>(mvplat::FieldLength(record->MachineName, sizeof record->MachineName)),
                       record->MachineName);
    console.Print(line);

    mvplat::UniqueFile dirFile;
    mvplat::UniqueFile nameFile;
    // A machine without both files is passed over with its record unchanged, and the compile goes
    // on; so is one with an empty file, as CompileMachine returns before it touches the record.
    if (!OpenIndexPair(host.DataDirectory(), *record, dirFile, nameFile)) continue;
    if (!compiler.CompileMachine(*record, dirFile.get(), nameFile.get())) continue;
    // 3145728 bytes print as 3.00 MB.
    mvplat::FormatInto(line, sizeof line, "%-.2f MB in %d files\n", record->TotalBytes / 1048576.0f,
                       record->TotalFiles);
    console.Print(line);
  }
  // On success the files wait under their replacement names for SwitchGeneration; on failure the
  // compiler has already dropped them.
  if (compiler.FinishForSwitch()) return true;
  char line[256];
  mvplat::FormatInto(line, sizeof line, "&R&*&0& Couldn't write the category databases: %s: %s\n",
                     compiler.FailedFile() != nullptr ? compiler.FailedFile() : "?",
                     std::strerror(compiler.FailedError()));
  console.Print(line);
  if (error != nullptr) *error = compiler.FailedError();
  return false;
}
