#pragma once
// The maintenance run and its steps. Every step runs on the maintenance worker after the scanning
// services were stopped, reaches the host through MvHost() and prints through the given console.
#include <vector>

#include "store/mvrecords.h"
#include "platform/console_window.h"
#include "platform/file_handle.h"
#include "store/mvreplace.h"

class MvService;

// The maintenance service's thread body: one whole run, then the worker ends (FinishWorker).
void RunMaintenance(MvService* service);
// Disables searching and stops the ping, index and IP map services. True when none runs any more.
bool StopScanners();
// Opens the operator's list data/<name> for reading; none when it is missing, and a console line
// when it is there but cannot be read (a named pipe, a device: never waited on).
mvplat::UniqueFile OpenOperatorList(ConsoleSink& console, const char* name);
// Applies data/ValidException.txt to the machine map (names and scan flags, in place).
void ApplyValidExceptions(ConsoleSink& console);
// Deletes index file pairs that are empty or were not finished with their end marks.
void PurgeInvalidIndexFiles(ConsoleSink& console);

// The new search machine database while the run builds it: its records, completed by the
// category compile, and its file beside the old one (data/SearchMachineDB.dat.new).
struct MvNewSearchMachineDb {
  std::vector<SearchMachineRecord> records;
  mvstore::MvReplacement file;
};
// Builds the records of the new search machine database from the machine map and
// data/MachineException.txt and creates its file. False, with a console line, when the file cannot
// be created.
bool GenerateSearchMachineDb(ConsoleSink& console, MvNewSearchMachineDb& db);
// Writes the records into the new database's file and makes it durable. False, with a console line
// and the new file removed, when it cannot.
bool FinishSearchMachineDb(ConsoleSink& console, MvNewSearchMachineDb& db);
// Compiles every machine of records into twelve new category files beside the earlier ones
// (".new", complete and durable) and completes each record. False, with a console line, no new
// file left and error (when given) set to the system error, when the new files cannot be made or
// written.
bool CompileCategoryDatabases(ConsoleSink& console, std::vector<SearchMachineRecord>& records,
                              int* error = nullptr);

enum class MvRebuild {
  kNew,     // the new generation is in place and mapped
  kOld,     // the run changed nothing: the earlier generation stays in place and mapped
  kBroken,  // the switch was cut: the files in place are no whole generation (the next start mends it)
};
// The database steps of a run: the new search machine database and category files, written beside
// the old ones and switched into place as one generation (mvgeneration.h), then mapped again.
MvRebuild RebuildSearchDatabases(ConsoleSink& console);
// Its last part, after the compile: the new database written and the whole generation switched.
MvRebuild PublishNewSearchDatabases(ConsoleSink& console, MvNewSearchMachineDb& db);
