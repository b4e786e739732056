// The valid exception list: gives chosen machines of the machine map a name and a scan flag.
#include <cerrno>
#include <cstdio>

#include "apps/mvapmaint/mvmaint.h"
#include "apps/mvapmaint/mvoperatorlists.h"
#include "apps/mvmachinefields.h"
#include "apps/mvservicehost.h"
#include "platform/file_handle.h"
#include "platform/text.h"

// Opens data/<name> below the data directory. A missing list is normal and returns null without a
// message; another failure is printed first, and the caller treats both as a list with no entries.
mvplat::UniqueFile OpenOperatorList(ConsoleSink& console, const char* name) {
  char path[kPathSize];
  if (!mvplat::FormatInto(path, sizeof path, "%s/data/%s", MvHost().DataDirectory(), name)) return nullptr;
  int error = 0;
  mvplat::UniqueFile file = mvplat::OpenRegularFile(path, "r", &error);
  if (file == nullptr && error != ENOENT) {
    char line[kPathSize + 128];
    mvplat::FormatInto(line, sizeof line, "&R&*&0& Couldn't read %s: %s (the list is left out)\n", path,
                       mvplat::OpenProblem(error).c_str());
    console.Print(line);
  }
  return file;
}

void ApplyValidExceptions(ConsoleSink& console) {
  MvServiceHost& host = MvHost();
  std::vector<ValidExceptionEntry> entries;
  if (const mvplat::UniqueFile file = OpenOperatorList(console, "ValidException.txt"))
    entries = ReadValidExceptions(file.get());
  // With no entries the machine map is not walked at all.
  if (entries.empty()) return;

  const uint32_t count = host.GetMachineMapCount();
  for (uint32_t n = 0; n < count; ++n) {
    MachineMapRecord* record = host.GetMachineMapRecord(n);
    if (record == nullptr) continue;
    for (const ValidExceptionEntry& entry : entries) {
      // The first matching entry in list order wins: the break at the end ends the search, so a
      // later entry for the same address has no effect on this record.
      if (!ExceptionKeyMatches(entry.key, record->IpAddress, sizeof record->IpAddress)) continue;
      host.StoreMachineName(*record, entry.name.c_str());  // cut to the field's 16 characters
      StoreScanFlag(*record, entry.flag);
      char name[sizeof record->MachineName];
      // The name is read back from the record, so the printed line shows what was stored, after
      // any cut.
      host.CopyMachineName(*record, name);
      char line[128];
      // The precision bounds the address by its field, so printing does not depend on a
      // terminating NUL.
      mvplat::FormatInto(line, sizeof line, "  &b&*&0& Proccessed Exception %.*s -> %s\n",
                         static_cast<int>(mvplat::FieldLength(record->IpAddress, sizeof record->IpAddress)),
                         record->IpAddress, name);
      console.Print(line);
      break;
    }
  }
}
