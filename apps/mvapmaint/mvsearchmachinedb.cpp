// The search machine database: one record for every machine of the machine map that has a name and
// a directory file, in machine map order, with the machine exception list applied.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apps/mvapmaint/mvmaint.h"
#include "apps/mvapmaint/mvoperatorlists.h"
#include "apps/mvservicehost.h"
#include "netutils/mvindexfiles.h"
#include "netutils/mvindexpath.h"
#include "platform/file_handle.h"
#include "platform/text.h"
#include "store/mvreplace.h"

namespace {

std::vector<MachineExceptionEntry> LoadMachineExceptions(ConsoleSink& console) {
  std::vector<MachineExceptionEntry> entries;
  if (const mvplat::UniqueFile file = OpenOperatorList(console, "MachineException.txt"))
    entries = ReadMachineExceptions(file.get());
  return entries;
}

bool HasDirectoryFile(const char* dataDirectory, const char (&name)[17]) {
  char path[kPathSize];
  if (!BuildIndexFilePath(path, sizeof path, dataDirectory, name, sizeof name, kDirectoryFileExtension)) return false;
  return mvplat::UniqueFile(OpenIndexFile(path)) != nullptr;
}

SearchMachineRecord NewSearchMachineRecord(const MachineMapRecord& map, const char (&name)[17]) {
  SearchMachineRecord record;
  std::memset(&record, 0, sizeof record);
  mvplat::CopyField(record.IpAddress, sizeof record.IpAddress, map.IpAddress, sizeof map.IpAddress);
  mvplat::CopyField(record.MachineName, sizeof record.MachineName, name, sizeof name);
  record.Online = map.Online;
  for (int c = 0; c < SC_COUNT; ++c) {
    record.NameStart[c] = NoOffset;
    record.DirStart[c] = NoOffset;
  }
  record.MapIndex = map.MapIndex;
  return record;
}

}  // namespace

bool GenerateSearchMachineDb(ConsoleSink& console, MvNewSearchMachineDb& db) {
  MvServiceHost& host = MvHost();
  const std::vector<MachineExceptionEntry> exceptions = LoadMachineExceptions(console);

  // The new database is written beside the old one and renamed over it with the category files it
  // points into (mvgeneration.h): a front end that maps the old one keeps a whole view of it, and a
  // failed run leaves it as it was.
  char path[kPathSize];
  const bool formed = DataFilePath(path, host.DataDirectory(), kSearchMachineDbFile);
  db.records.clear();
  if (!formed || !db.file.Open(path)) {
    const int error = formed ? errno : ENAMETOOLONG;
    char line[kPathSize + 160];
    mvplat::FormatInto(line, sizeof line, "&R&*&0& Couldn't create the Search Machine DB: %s: %s\n",
                       formed ? mvstore::ReplacementPath(path).c_str() : path, std::strerror(error));
    console.Print(line);
    return false;
  }

  const uint32_t count = host.GetMachineMapCount();
  for (uint32_t n = 0; n < count; ++n) {
    const MachineMapRecord* map = host.GetMachineMapRecord(n);
    if (map == nullptr) continue;
    char name[sizeof map->MachineName];
    host.CopyMachineName(*map, name);
    if (name[0] == '\0' || !HasDirectoryFile(host.DataDirectory(), name)) continue;

    SearchMachineRecord record = NewSearchMachineRecord(*map, name);
    for (const MachineExceptionEntry& entry : exceptions) {
      if (!ExceptionKeyMatches(entry.key, map->IpAddress, sizeof map->IpAddress)) continue;
      mvplat::CopyField(record.ExceptionName, sizeof record.ExceptionName, entry.name.c_str(), entry.name.size() + 1);
      record.HasException = 1;
      char line[256];
      // The machine name came from a NetBIOS reply, the other from the operator's list.
      mvplat::FormatInto(line, sizeof line, "  &b&*&0& Proccessed Exception %s -> %s\n",
                         mvplat::EscapeForMarkup(record.MachineName).c_str(),
                         mvplat::EscapeForMarkup(record.ExceptionName).c_str());
      console.Print(line);
      break;
    }
    db.records.push_back(record);
  }
  return true;
}

bool FinishSearchMachineDb(ConsoleSink& console, MvNewSearchMachineDb& db) {
  bool written = db.file.IsOpen();
  int error = written ? 0 : EBADF;
  if (written && !db.records.empty() &&
      !db.file.Write(db.records.data(), db.records.size() * sizeof(SearchMachineRecord))) {
    written = false;
    error = errno;
  }
  if (written && !db.file.Sync()) {
    written = false;
    error = errno;
  }
  if (written) {
    db.file.Keep();  // renamed with the rest of its generation
    return true;
  }
  const std::string path = db.file.IsOpen() ? mvstore::ReplacementPath(db.file.Path().c_str()) : std::string("?");
  db.file.Discard();
  char line[kPathSize + 160];
  mvplat::FormatInto(line, sizeof line, "&R&*&0& Couldn't write the Search Machine DB: %s: %s\n", path.c_str(),
                     std::strerror(error != 0 ? error : EIO));
  console.Print(line);
  return false;
}
