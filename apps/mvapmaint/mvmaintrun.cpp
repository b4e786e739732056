// One maintenance run: scanners stopped, exception lists applied, broken index files deleted,
// search machine database and category databases rebuilt, searching enabled again.
#include <cerrno>
#include <clocale>
#include <cstring>
#include <ctime>

#include "apps/mvapmaint/mvmaint.h"
#include "apps/mvservice.h"
#include "apps/mvservicehost.h"
#include "apps/mvshareddata.h"
#include "netutils/mvindexpath.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/text.h"
#include "store/mvreplace.h"

namespace {
// The run's console lines (the sizes, the completion time) are formatted in the C library's neutral
// locale on this thread, whatever locale the window framework took from the environment.
class ScopedClassicLocale {
 public:
  ScopedClassicLocale()
      : classic_(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0))),
        previous_(classic_ != static_cast<locale_t>(0) ? uselocale(classic_) : static_cast<locale_t>(0)) {}
  ~ScopedClassicLocale() {
    if (classic_ == static_cast<locale_t>(0)) return;
    uselocale(previous_);
    freelocale(classic_);
  }
  ScopedClassicLocale(const ScopedClassicLocale&) = delete;
  ScopedClassicLocale& operator=(const ScopedClassicLocale&) = delete;

 private:
  locale_t classic_;
  locale_t previous_;
};

// "04:07PM on Monday May 21, 2001" in local time; empty when the time cannot be converted.
void FormatCompletionTime(char (&out)[128]) {
  out[0] = '\0';
  const time_t now = mvplat::NowSeconds();
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) return;
  if (std::strftime(out, sizeof out, "%I:%M%p on %A %B %d, %Y", &local) == 0) out[0] = '\0';
}

// Keeps the database now at path reachable beside it while the run replaces it.
bool KeepPreviousDatabase(ConsoleSink& console, const char* path) {
  if (mvstore::KeepPrevious(path)) return true;
  char line[256];
  mvplat::FormatInto(line, sizeof line, "&R&*&0& Couldn't keep the previous SearchMachineDB.dat: %s\n",
                     std::strerror(errno));
  console.Print(line);
  return false;
}

// Puts the kept database back over the new one, whose records point into category files that
// were never written. compileError is what made the compile fail.
bool PutBackPreviousDatabase(ConsoleSink& console, const char* path, int compileError) {
  char line[256];
  if (mvstore::RestorePrevious(path)) {
    mvplat::FormatInto(line, sizeof line,
                       "&R&*&0& Put back the previous SearchMachineDB.dat to match the category databases kept "
                       "(%s)\n",
                       std::strerror(compileError != 0 ? compileError : EIO));
    console.Print(line);
    return true;
  }
  mvplat::FormatInto(line, sizeof line,
                     "&R&*&0& Couldn't put back the previous SearchMachineDB.dat: %s; searching stays disabled\n",
                     std::strerror(errno));
  console.Print(line);
  return false;
}

// Ends a run that left the search machine database and the category databases as they were;
// searching goes on over them unless they no longer belong together.
void StopWithTheOldDatabases(MvService& service, bool consistent) {
  MvServiceHost& host = MvHost();
  service.Print("&R&*&0& Maintenance stopped: the Search Machine DB and the category databases stay as they were\n");
  mvplat::DebugOutput("---- Maintenance Finished -----\n");
  if (consistent)
    if (ControlBlock* control = host.GetControlBlock()) StoreSearchingEnabled(*control, true);
  service.FinishWorker();
}
}  // namespace

void RunMaintenance(MvService* service) {
  MvServiceHost& host = MvHost();
  const ScopedClassicLocale classicLocale;
  mvplat::DebugOutput("---- Maintenance Started -----\n");
  if (!StopScanners()) {
    service->Print("&R&[ * * &0&Maintenance Service failed to terminate all scanning apps &R&* * ]\n");
    service->FinishWorker();
    return;
  }
  service->Print("&R&*&0& Terminated all scanning applications\n");

  // A machine map that another program shrank under its mapping is mapped again, before the steps
  // below read and change its records.
  if (host.MachineMapShrunk()) {
    char line[128];
    if (host.RemapShrunkMachineMap())
      mvplat::FormatInto(line, sizeof line, "&R&*&0& Mapped ValidMachineMap.dat again (%u records)\n",
                         host.GetMachineMapCount());
    else
      mvplat::FormatInto(line, sizeof line, "&R&*&0& ValidMachineMap.dat could not be mapped again\n");
    service->Print(line);
  }
  host.FlushMachineFiles();
  service->Print("&R&*&0& Flushed memory mapped files\n");

  service->Print("&R&*&0* Processing exceptions...\n");
  ApplyValidExceptions(*service);

  service->Print("&R&*&0* Searching for invalid indexer files...\n");
  PurgeInvalidIndexFiles(*service);

  service->Print("&R&*&0* Generating Search Machine DB...\n");
  host.UnloadFiles(MVF_SEARCH_MACHINE_DB);
  // The old database stays reachable until the category compile has replaced the files its
  // records point into: a compile that fails puts it back, so the database and the category files
  // a front end finds always belong together.
  char database[kPathSize];
  const bool kept =
      DataFilePath(database, host.DataDirectory(), kSearchMachineDbFile) && KeepPreviousDatabase(*service, database);
  const bool generated = kept && GenerateSearchMachineDb(*service);
  (void)host.LoadFiles(MVF_SEARCH_MACHINE_DB);
  if (!generated) {
    // The old database is whole and unchanged; compiling the categories on top of it would give
    // its records offsets into category files of another database. Searching goes on over the
    // old, consistent databases.
    if (kept) mvstore::DropPrevious(database);
    StopWithTheOldDatabases(*service, true);
    return;
  }

  host.UnloadFiles(MVF_CATEGORY_DBS);
  service->Print("&R&*&0* Compiling Search 3.0 Databases...\n");
  int compileError = 0;
  const bool compiled = CompileCategoryDatabases(*service, &compileError);
  (void)host.LoadFiles(MVF_CATEGORY_DBS);
  if (!compiled) {
    // The category files are the old ones: so must the database be.
    host.UnloadFiles(MVF_SEARCH_MACHINE_DB);
    const bool restored = PutBackPreviousDatabase(*service, database, compileError);
    (void)host.LoadFiles(MVF_SEARCH_MACHINE_DB);
    StopWithTheOldDatabases(*service, restored);
    return;
  }
  mvstore::DropPrevious(database);

  char when[128];
  FormatCompletionTime(when);
  char line[256];
  mvplat::FormatInto(line, sizeof line, "&R&* &b&Maintenance completed successfully&0& at %s\n", when);
  service->Print(line);
  mvplat::DebugOutput("---- Maintenance Finished -----\n");

  // A run that ends while the console shuts down is re-disabled by the host's Stop after the join.
  if (ControlBlock* control = host.GetControlBlock()) StoreSearchingEnabled(*control, true);
  service->FinishWorker();
}
