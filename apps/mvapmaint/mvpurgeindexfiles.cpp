// Deletes the index file pairs that the category compile must not read: empty ones and ones that
// were never finished with their end marks. A file without its partner is left alone.
#include <cstdio>

#include "apps/mvapmaint/mvmaint.h"
#include "apps/mvservicehost.h"
#include "netutils/mvindexfiles.h"
#include "netutils/mvindexpath.h"
#include "platform/file_handle.h"
#include "platform/text.h"

void PurgeInvalidIndexFiles(ConsoleSink& console) {
  MvServiceHost& host = MvHost();
  const uint32_t count = host.GetMachineMapCount();
  for (uint32_t n = 0; n < count; ++n) {
    MachineMapRecord* record = host.GetMachineMapRecord(n);
    if (record == nullptr) continue;
    char name[sizeof record->MachineName];
    host.CopyMachineName(*record, name);
    if (name[0] == '\0') continue;
    char namePath[kPathSize], dirPath[kPathSize];
    if (!BuildIndexFilePath(namePath, sizeof namePath, host.DataDirectory(), name, sizeof name, kNameFileExtension) ||
        !BuildIndexFilePath(dirPath, sizeof dirPath, host.DataDirectory(), name, sizeof name, kDirectoryFileExtension))
      continue;

    IndexPairState state;
    {
      const mvplat::UniqueFile nameFile(OpenIndexFile(namePath));
      const mvplat::UniqueFile dirFile(OpenIndexFile(dirPath));
      if (nameFile == nullptr || dirFile == nullptr) continue;
      state = CheckIndexPair(nameFile.get(), dirFile.get());
    }  // both closed before they are removed
    if (state == IndexPairState::kValid) continue;

    std::remove(namePath);
    std::remove(dirPath);
    char line[160];
    mvplat::FormatInto(line, sizeof line,
                       state == IndexPairState::kEmpty
                           ? "&R&*&)& Deleted empty datafile from &b&%s\n"
                           : "&R&*&)& Purged corrupt datafiles from &b&%s&0& &g&(invalid format)\n",
                       mvplat::EscapeForMarkup(name).c_str());  // a machine name from a NetBIOS reply
    console.Print(line);
  }
}
