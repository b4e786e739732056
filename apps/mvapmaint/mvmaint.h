#pragma once
// The maintenance run and its steps. Every step runs on the maintenance worker after the scanning
// services were stopped, reaches the host through MvHost() and prints through the given console.
#include "platform/console_window.h"

class MvService;

// The maintenance service's thread body: one whole run, then the worker ends (FinishWorker).
void RunMaintenance(MvService* service);
// Disables searching and stops the ping, index and IP map services. True when none runs any more.
bool StopScanners();
// Applies data/ValidException.txt to the machine map (names and scan flags, in place).
void ApplyValidExceptions(ConsoleSink& console);
// Deletes index file pairs that are empty or were not finished with their end marks.
void PurgeInvalidIndexFiles(ConsoleSink& console);
// Regenerates data/SearchMachineDB.dat from the machine map and data/MachineException.txt: a new
// file renamed over the old one. Expects the search machine database unmapped. False, with the
// old database left whole and a console line, when the new one cannot be written.
bool GenerateSearchMachineDb(ConsoleSink& console);
// Compiles every machine of the (freshly mapped) search machine database into the twelve category
// files and completes its record. Expects the category files unmapped. False, with a console line,
// the earlier twelve files left as they were and error (when given) set to the system error, when
// the new files cannot be made or written.
bool CompileCategoryDatabases(ConsoleSink& console, int* error = nullptr);
