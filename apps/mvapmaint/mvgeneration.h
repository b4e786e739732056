#pragma once
// The search databases a front end maps (data/SearchMachineDB.dat and the twelve category files of
// data/search) change together, as one generation, or not at all.
//
// A maintenance run writes every file of the new generation beside the one it replaces (name +
// ".new"), makes them durable, and only then switches: it records in the journal
// data/Maintenance.state that the switch has begun (with the size of each new file), renames the
// thirteen files into place, makes the renames durable and records the generation as whole. A
// console started after a crash reads the journal before it maps anything: a switch that began is
// finished (every new file was already durable), a run cut before its switch leaves only leftovers,
// which are removed. The sizes in the journal let the start-up tell a whole generation from a set
// that lost a file; searching is not enabled over such a set.
//
//   line   content
//   1      "MoravelSearch search databases 1"
//   2      "switching" or "whole"
//   3..15  "<size> <file>", one for each of the thirteen files, in kGenerationFiles order
//
// Thread contract: the start-up check runs on the controlling thread before the files are mapped;
// the switch runs on the maintenance worker while searching is disabled and nothing maps the files.
#include <cstdint>
#include <string>

#include "store/mvfilenames.h"

// The journal, relative to the data directory.
inline constexpr const char* kMaintenanceStatePath = kMaintenanceStateFile;
inline constexpr int kGenerationFileCount = 13;
// The files of one generation, relative to the data directory: the search machine database first.
std::string GenerationFile(int n);

enum class MvGenerationState {
  kUnrecorded,  // no journal (no run of this console finished yet): the files are taken as they are
  kWhole,       // the journal's generation is in place
  kFinished,    // a switch cut by a crash was finished at this start
  kIncomplete,  // the files in place are not one whole generation: searching stays disabled
};

struct MvGenerationCheck {
  MvGenerationState state = MvGenerationState::kUnrecorded;
  // What the maintenance panel says about it (with markup); empty when there is nothing to say.
  std::string line;
  // The short text of the state for a status query ("whole", "incomplete: ...").
  std::string status;
};

// Start-up: finishes a switch that began, removes the leftovers of a run that did not reach its
// switch, and tells whether the files in place are one whole generation.
MvGenerationCheck RecoverGeneration(const char* dataDirectory);

// Switches to the new generation whose thirteen ".new" files are complete and durable. False, with
// the failing file and the system's error, when the journal cannot be written (nothing switched,
// the new files removed) or a rename fails (the next start finishes the switch).
// stepPauseMs pauses before the journal and between two renames (tests stop the console at
// chosen moments of a switch).
bool SwitchGeneration(const char* dataDirectory, std::string* failedFile, int* error, int stepPauseMs = 0);

// Removes the ".new" files of an unfinished generation.
void DiscardNewGeneration(const char* dataDirectory);
