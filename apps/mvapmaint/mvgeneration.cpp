/*
 * Puts a finished set of new databases in place of the earlier set so that a stop at any step can
 * be recovered. SwitchGeneration records the sizes of the new files in a journal marked
 * "switching", renames the files one by one, flushes their directories and marks the journal
 * "whole". RecoverGeneration reads that journal at a later start: it finishes a switch that was
 * decided, checks every file against its recorded size and removes what an undecided run left
 * behind. The journal write is the dividing point: before it the new files may be discarded, after
 * it they must be kept.
 */
#include "apps/mvapmaint/mvgeneration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "apps/mvservicehost.h"
#include "platform/file_handle.h"
#include "store/mvreplace.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace {

constexpr const char* kJournalHeading = "MoravelSearch search databases 1";
constexpr size_t kJournalMaxBytes = 4096;

std::string InData(const char* dataDirectory, const std::string& relative) {
  return std::string(dataDirectory) + "/" + relative;
}

// found and readable are kept apart because they lead to opposite actions: without a journal the
// new files are removed as leftovers, while an unreadable one reports the generation incomplete
// and removes nothing.
struct Journal {
  bool found = false;
  bool readable = false;
  bool switching = false;
  uint64_t sizes[kGenerationFileCount] = {};
  std::string problem;  // why it is not readable
};

Journal ReadJournal(const char* dataDirectory) {
  Journal journal;
  std::string text;
  const std::string path = InData(dataDirectory, kMaintenanceStatePath);
  const mvplat::RegularFileRead read = mvplat::ReadRegularFile(path.c_str(), kJournalMaxBytes, &text);
  // Only a missing file counts as no journal. Any other error leaves found set, so a journal that
  // merely cannot be opened does not cause new files to be removed.
  if (read.error == ENOENT) return journal;
  journal.found = true;
  if (!read.ok) {
    journal.problem = read.Problem();
    return journal;
  }
  size_t at = 0;
  auto nextLine = [&](std::string& line) {
    if (at >= text.size()) return false;
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;  // a journal always ends with its line end
    line = text.substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string line;
  if (!nextLine(line) || line != kJournalHeading || !nextLine(line) || (line != "switching" && line != "whole")) {
    journal.problem = "not a journal of this console";
    return journal;
  }
  journal.switching = line == "switching";
  for (int n = 0; n < kGenerationFileCount; ++n) {
    char name[128];
    uint64_t size = 0;
    // The names must come in the order of GenerationFile, since sizes are kept by index alone. The
    // width 127 leaves room for the ending 0x00 in name.
    if (!nextLine(line) || std::sscanf(line.c_str(), "%" SCNu64 " %127s", &size, name) != 2 ||
        GenerationFile(n) != name) {
      journal.problem = "its list of files is damaged";
      return journal;
    }
    journal.sizes[n] = size;
  }
  journal.readable = true;
  return journal;
}

// The text must stay in step with ReadJournal: heading, state, then one line per file with its
// size, a space and its name, each closed by a line end.
bool WriteJournal(const char* dataDirectory, bool switching, const uint64_t (&sizes)[kGenerationFileCount]) {
  std::string text = std::string(kJournalHeading) + "\n" + (switching ? "switching\n" : "whole\n");
  for (int n = 0; n < kGenerationFileCount; ++n) text += std::to_string(sizes[n]) + " " + GenerationFile(n) + "\n";
  const std::string path = InData(dataDirectory, kMaintenanceStatePath);
  return mvstore::ReplaceFileBytes(path.c_str(), text.data(), text.size());
}

// Removes every ".new" of the generation, the journal's own and the kept database of earlier
// consoles. True when there was one.
bool RemoveLeftovers(const char* dataDirectory) {
  bool removed = false;
  // A file that is not there fails to unlink and simply does not count; the later ones are still
  // tried.
  auto remove = [&](const std::string& path) { removed |= unlink(path.c_str()) == 0; };
  for (int n = 0; n < kGenerationFileCount; ++n) remove(mvstore::ReplacementPath(InData(dataDirectory, GenerationFile(n)).c_str()));
  remove(mvstore::ReplacementPath(InData(dataDirectory, kMaintenanceStatePath).c_str()));
  remove(mvstore::PreviousPath(InData(dataDirectory, GenerationFile(0)).c_str()));
  return removed;
}

// Two flushes cover the whole generation: file 0 is the machine database, and the files from 1 on
// share the category directory.
bool SyncGenerationDirectories(const char* dataDirectory) {
  return mvstore::SyncDirectoryOf(InData(dataDirectory, GenerationFile(0)).c_str()) &&
         mvstore::SyncDirectoryOf(InData(dataDirectory, GenerationFile(1)).c_str());
}

MvGenerationCheck Incomplete(const std::string& why) {
  MvGenerationCheck check;
  check.state = MvGenerationState::kIncomplete;
  check.line = "&R&*&0& The search databases are not one whole generation (" + why +
               "): searching stays disabled until a maintenance run completes\n";
  check.status = "incomplete: " + why;
  return check;
}

}  // namespace

std::string GenerationFile(int n) {
  // Index 0 is the machine database, and 1 gives the first entry of kCategoryFiles.
  if (n <= 0) return kSearchMachineDbFile;
  return std::string(kCategoryDirectory) + "/" + kCategoryFiles[(n - 1) % kCategoryFileCount].fileName;
}

MvGenerationCheck RecoverGeneration(const char* dataDirectory) {
  const Journal journal = ReadJournal(dataDirectory);
  // No journal means no switch was ever decided here, so any new files come from a run that
  // stopped early. The state keeps its default value.
  if (!journal.found) {
    MvGenerationCheck check;
    check.status = "unrecorded";
    if (RemoveLeftovers(dataDirectory))
      check.line = "&R&*&0& The last maintenance run did not reach its switch: its new databases were removed, "
                   "the previous ones stay\n";
    return check;
  }
  if (!journal.readable) return Incomplete(std::string(kMaintenanceStatePath) + ": " + journal.problem);

  if (journal.switching) {
    // Every new file was durable before the journal said so: the switch can always be finished.
    for (int n = 0; n < kGenerationFileCount; ++n) {
      const std::string path = InData(dataDirectory, GenerationFile(n));
      // ENOENT means this file was renamed before the stop. If files 0 to 4 were done, those five
      // give ENOENT and the renames resume at 5. A file missing under both names is caught by the
      // stat below.
      if (std::rename(mvstore::ReplacementPath(path.c_str()).c_str(), path.c_str()) != 0 && errno != ENOENT)
        return Incomplete(GenerationFile(n) + ".new: " + std::strerror(errno));
    }
    // The renames must be durable before the journal is marked "whole"; otherwise a power cut
    // could leave that mark over files that are not yet in place.
    if (!SyncGenerationDirectories(dataDirectory)) return Incomplete(std::string("data: ") + std::strerror(errno));
  }
  for (int n = 0; n < kGenerationFileCount; ++n) {
    struct stat st {};
    const std::string path = InData(dataDirectory, GenerationFile(n));
    if (stat(path.c_str(), &st) != 0) return Incomplete(GenerationFile(n) + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Incomplete(GenerationFile(n) + ": not a regular file");
    // The sizes were taken from the new files before the switch, so a file of another size does
    // not belong to the recorded generation.
    if (static_cast<uint64_t>(st.st_size) != journal.sizes[n])
      return Incomplete(GenerationFile(n) + ": " + std::to_string(st.st_size) + " bytes, the generation's has " +
                        std::to_string(journal.sizes[n]));
  }

  MvGenerationCheck check;
  check.state = journal.switching ? MvGenerationState::kFinished : MvGenerationState::kWhole;
  check.status = "whole";
  if (journal.switching) {
    if (!WriteJournal(dataDirectory, false, journal.sizes))
      return Incomplete(std::string(kMaintenanceStatePath) + ": " + std::strerror(errno));
    check.line = "&R&*&0& Finished the switch to the search databases of the last maintenance run, which a stop "
                 "cut\n";
  }
  // The removal runs in both cases, but after a finished switch its message would be untrue and
  // would replace the one set above.
  if (RemoveLeftovers(dataDirectory) && !journal.switching)
    check.line = "&R&*&0& The last maintenance run did not reach its switch: its new databases were removed, the "
                 "previous ones stay\n";
  return check;
}

// Needs all new files complete and durable under their replacement names. On false, failedFile and
// error tell what stopped it, but not whether the switch was decided: a failed rename or directory
// flush leaves the rest to RecoverGeneration.
bool SwitchGeneration(const char* dataDirectory, std::string* failedFile, int* error, int stepPauseMs) {
  auto fail = [&](const std::string& file, int code) {
    if (failedFile != nullptr) *failedFile = file;
    if (error != nullptr) *error = code != 0 ? code : EIO;
    return false;
  };
  uint64_t sizes[kGenerationFileCount] = {};
  for (int n = 0; n < kGenerationFileCount; ++n) {
    struct stat st {};
    const std::string path = mvstore::ReplacementPath(InData(dataDirectory, GenerationFile(n)).c_str());
    if (stat(path.c_str(), &st) != 0) {
      // errno is saved first because the unlinks of the discard may overwrite it.
      const int code = errno;
      DiscardNewGeneration(dataDirectory);
      return fail(GenerationFile(n) + ".new", code);
    }
    sizes[n] = static_cast<uint64_t>(st.st_size);
  }
  if (stepPauseMs > 0) mvplat::SleepMs(stepPauseMs);
  // The sizes go into the journal before the first rename, so recovery knows what each file must
  // look like whichever of them have moved.
  if (!WriteJournal(dataDirectory, true, sizes)) {
    const int code = errno;
    DiscardNewGeneration(dataDirectory);
    return fail(kMaintenanceStatePath, code);
  }
  // From here on the switch is decided: a rename that fails now is done by the next start.
  for (int n = 0; n < kGenerationFileCount; ++n) {
    if (n > 0 && stepPauseMs > 0) mvplat::SleepMs(stepPauseMs);
    const std::string path = InData(dataDirectory, GenerationFile(n));
    // Nothing is discarded here: the files not yet renamed exist only under their replacement
    // names, and recovery needs them to complete the set.
    if (std::rename(mvstore::ReplacementPath(path.c_str()).c_str(), path.c_str()) != 0)
      return fail(GenerationFile(n), errno);
  }
  if (!SyncGenerationDirectories(dataDirectory)) return fail("data", errno);
  // The generation is in place; a journal that still says "switching" is finished alike next time.
  (void)WriteJournal(dataDirectory, false, sizes);
  (void)unlink(mvstore::PreviousPath(InData(dataDirectory, GenerationFile(0)).c_str()).c_str());
  return true;
}

// Call this only while no journal says "switching". Later it would delete files still waiting for
// their rename, and recovery would take their absence for renames already done.
void DiscardNewGeneration(const char* dataDirectory) {
  for (int n = 0; n < kGenerationFileCount; ++n)
    (void)unlink(mvstore::ReplacementPath(InData(dataDirectory, GenerationFile(n)).c_str()).c_str());
}
