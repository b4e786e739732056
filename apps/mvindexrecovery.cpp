/*
 * Prints a debug line for each index run that was interrupted and, where the run did not complete,
 * rewrites LastIndexed of its machine. RecoverIndexTemporaries yields the runs; the value written
 * back is the modification time of the machine's name file. The machine map must be loaded by
 * then, as records are found by name.
 */
#include "apps/mvindexrecovery.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "apps/mvmachinefields.h"
#include "apps/mvservicehost.h"
#include "netutils/mvindexfiles.h"
#include "netutils/mvindexpath.h"
#include "platform/debug_output.h"

namespace {

// When the machine's complete pair was written (its name file is renamed into place last), or 0.
int32_t PreviousPairTime(const char* dataDirectory, const std::string& machine) {
  char path[kPathSize * 2];
  // The length passed counts the terminating null.
  if (!BuildIndexFilePath(path, sizeof path, dataDirectory, machine.c_str(), machine.size() + 1, kNameFileExtension)) return 0;
  struct stat st{};
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int32_t>(st.st_mtime);
}

}  // namespace

void RecoverInterruptedIndexRuns(MvServiceHost& host) {
  const char* dataDirectory = host.DataDirectory();
  for (const MvIndexRecovery& run : RecoverIndexTemporaries(dataDirectory)) {
    std::string line = "---- Index run of " + run.machineName +
                       (run.completed ? " was complete: its index files are put in place -----\n"
                                      : " did not end: its previous index files are kept -----\n");
    mvplat::DebugOutput(line.c_str());
    // A completed run keeps the LastIndexed its record already holds.
    if (run.completed) continue;
    const int32_t previous = PreviousPairTime(dataDirectory, run.machineName);
    for (uint32_t i = 0; i < host.GetMachineMapCount(); ++i) {
      MachineMapRecord* record = host.GetMachineMapRecord(i);
      if (record == nullptr) break;
      char name[sizeof record->MachineName];
      host.CopyMachineName(*record, name);
      // The search goes on after a match, so records sharing the name are all reset.
      if (run.machineName == name) StoreLastIndexed(*record, previous);
    }
  }
}
