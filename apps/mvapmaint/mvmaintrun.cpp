// One maintenance run: scanners stopped, exception lists applied, broken index files deleted,
// search machine database and category databases rebuilt, searching enabled again.
#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <ctime>

#include "apps/mvapmaint/mvgeneration.h"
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

// Ends a run that left the search machine database and the category databases as they were;
// searching goes on over them unless they no longer belong together.
void StopWithTheOldDatabases(MvService& service, bool consistent) {
  MvServiceHost& host = MvHost();
  if (consistent)
    service.Print("&R&*&0& Maintenance stopped: the Search Machine DB and the category databases stay as they were\n");
  mvplat::DebugOutput("---- Maintenance Finished -----\n");
  if (consistent)
    if (ControlBlock* control = host.GetControlBlock()) StoreSearchingEnabled(*control, true);
  service.FinishWorker();
}
}  // namespace

MvRebuild RebuildSearchDatabases(ConsoleSink& console) {
  MvServiceHost& host = MvHost();
  console.Print("&R&*&0* Generating Search Machine DB...\n");
  MvNewSearchMachineDb db;
  if (!GenerateSearchMachineDb(console, db)) return MvRebuild::kOld;
  console.Print("&R&*&0* Compiling Search 3.0 Databases...\n");
  if (!CompileCategoryDatabases(console, db.records)) {
    DiscardNewGeneration(host.DataDirectory());
    return MvRebuild::kOld;
  }
  return PublishNewSearchDatabases(console, db);
}

MvRebuild PublishNewSearchDatabases(ConsoleSink& console, MvNewSearchMachineDb& db) {
  MvServiceHost& host = MvHost();
  if (!FinishSearchMachineDb(console, db)) {
    DiscardNewGeneration(host.DataDirectory());
    return MvRebuild::kOld;
  }
  // Nothing maps the files while they are switched; searching is disabled since the run began.
  host.UnloadFiles(MVF_SEARCH_MACHINE_DB | MVF_CATEGORY_DBS);
  std::string failedFile;
  int error = 0;
  const bool switched = SwitchGeneration(host.DataDirectory(), &failedFile, &error, host.Timings().maintSwitchStepMs);
  (void)host.LoadFiles(MVF_SEARCH_MACHINE_DB | MVF_CATEGORY_DBS);
  if (switched) {
    host.NoteGeneration(MvGenerationCheck{MvGenerationState::kWhole, "", "whole"});
    return MvRebuild::kNew;
  }
  const bool begun = failedFile != kMaintenanceStatePath && !failedFile.ends_with(".new");
  char line[kPathSize + 192];
  mvplat::FormatInto(line, sizeof line,
                     begun ? "&R&*&0& Couldn't switch to the new search databases: %s: %s; searching stays disabled "
                             "until the console starts again or a run completes\n"
                           : "&R&*&0& Couldn't begin the switch to the new search databases: %s: %s\n",
                     failedFile.c_str(), std::strerror(error));
  console.Print(line);
  if (begun)
    host.NoteGeneration(MvGenerationCheck{MvGenerationState::kIncomplete, "", "incomplete: the switch was cut"});
  return begun ? MvRebuild::kBroken : MvRebuild::kOld;
}

void RunMaintenance(MvService* service) {
  MvServiceHost& host = MvHost();
  const ScopedClassicLocale classicLocale;
  mvplat::DebugOutput("---- Maintenance Started -----\n");
  // Without the index folder every machine would look unindexed and the run would publish empty
  // databases: it does not start.
  char indexFolder[kPathSize];
  struct stat st {};
  const char* problem = nullptr;
  if (!mvplat::FormatInto(indexFolder, sizeof indexFolder, "%s/temp/index", host.DataDirectory()))
    problem = std::strerror(ENAMETOOLONG);
  else if (stat(indexFolder, &st) != 0)
    problem = std::strerror(errno);
  else if (!S_ISDIR(st.st_mode))
    problem = "not a folder";
  if (problem != nullptr) {
    char line[kPathSize + 160];
    mvplat::FormatInto(line, sizeof line, "&R&*&0& Maintenance not started: %s: %s\n", indexFolder, problem);
    service->Print(line);
    mvplat::DebugOutput("---- Maintenance Finished -----\n");
    service->FinishWorker();
    return;
  }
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

  switch (RebuildSearchDatabases(*service)) {
    case MvRebuild::kNew: break;
    case MvRebuild::kOld:
      StopWithTheOldDatabases(*service, true);
      return;
    case MvRebuild::kBroken:
      StopWithTheOldDatabases(*service, false);
      return;
  }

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
