// The shared data files: created, mapped under their shared names, unmapped.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <utility>

#include "apps/mvfatalerror.h"
#include "apps/mvrecordcheck.h"
#include "apps/mvsearchmonitorline.h"
#include "apps/mvservicehost.h"
#include "platform/file_handle.h"
#include "platform/mapping_guard.h"
#include "platform/text.h"
#include "store/mvreplace.h"

namespace {

// The longest path the system builds below the data directory ("/temp/index/" + a 16-character
// machine name + ".tmd", and the FTP listing's temporary file) must fit the 256-byte path buffers.
constexpr size_t kLongestDataSuffix = 40;

bool WriteZeros(int fd, size_t count) {
  static const char zeros[4096] = {};
  while (count > 0) {
    const size_t n = count < sizeof zeros ? count : sizeof zeros;
    if (!mvplat::WriteAll(fd, zeros, n)) return false;
    count -= n;
  }
  return true;
}

// Control.dat: created with 520 zero bytes when missing; an existing shorter one is extended
// with zero bytes (its own bytes kept) so the whole block can be mapped. Only a regular file is
// used (a named pipe or a device under the name is refused without a wait). False with the reason.
bool PrepareControlFile(const char* path, std::string* problem) {
  int error = 0;
  mvplat::UniqueFd file(mvplat::OpenRegularFdToWrite(path, O_RDWR, 0, &error));
  if (!file.IsOpen() && error == ENOENT) {
    file.Reset(mvplat::OpenRegularFdToWrite(path, O_RDWR | O_CREAT | O_TRUNC, 0644, &error));
    if (file.IsOpen() && !WriteZeros(file.Get(), kControlBlockSize)) error = errno;
    else if (file.IsOpen()) return true;
  }
  if (!file.IsOpen() || error != 0) {
    *problem = mvplat::OpenProblem(error);
    return false;
  }
  struct stat st {};
  if (fstat(file.Get(), &st) == 0 && st.st_size < static_cast<off_t>(kControlBlockSize))
    (void)ftruncate(file.Get(), kControlBlockSize);
  return true;
}

constexpr size_t kSearchMonitorBytes = static_cast<size_t>(kSearchMonitorSlotSize) * kSearchMonitorSlotCount;

}  // namespace

// Zeros are written over the bytes that are not zero only: a zero byte, or a hole of the file, needs
// no write and no disk block.
bool FreeSearchMonitorSlotsInPlace(const char* path) {
  // Not through a link: the bytes written must be the slot file's own.
  const mvplat::UniqueFd file(mvplat::OpenRegularFdToWrite(path, O_RDWR | O_NOFOLLOW, 0));
  struct stat st {};
  if (!file.IsOpen() || fstat(file.Get(), &st) != 0) return false;
  if (static_cast<size_t>(st.st_size) != kSearchMonitorBytes) {
    errno = EINVAL;
    return false;
  }
  // A front end holds the lock only while it fills one slot; one that holds it longer is not waited for.
  for (int attempt = 0; attempt < 50 && flock(file.Get(), LOCK_EX | LOCK_NB) != 0; ++attempt) usleep(20000);
  std::vector<char> slots(kSearchMonitorBytes);
  if (pread(file.Get(), slots.data(), slots.size(), 0) != static_cast<ssize_t>(slots.size())) {
    if (errno == 0) errno = EIO;
    return false;
  }
  static const char zeros[kSearchMonitorSlotSize] = {};
  for (size_t at = 0; at < slots.size();) {
    if (slots[at] == '\0') {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < slots.size() && slots[end] != '\0' && end - at < sizeof zeros) ++end;
    if (pwrite(file.Get(), zeros, end - at, static_cast<off_t>(at)) != static_cast<ssize_t>(end - at)) {
      if (errno == 0) errno = EIO;
      return false;
    }
    at = end;
  }
  return true;
}

namespace {

// Otherwise a new one with 256 zero slots is written beside it and renamed over it: a front end
// that maps the earlier file keeps it whole.
bool CreateSearchMonitorFile(const char* path) {
  return mvstore::ReplaceFile(path, [](int fd) { return WriteZeros(fd, kSearchMonitorBytes); });
}

// A whole file whose slots could not be freed (a disk that fails the writes) and that cannot be made
// anew either is used as it is: the search monitor frees the slots still in use, and the console
// starts instead of ending (and being restarted into the same failure by its service manager).
bool SearchMonitorFileIsWhole(const char* path) {
  struct stat st {};
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == kSearchMonitorBytes;
}

// Why the file at path cannot be used, for the messages of start-up: the system's reason, or what
// is wrong with the file.
std::string FileProblem(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return std::string(path) + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return std::string(path) + ": not a regular file";
  if (st.st_size == 0) return std::string(path) + ": the file is empty";
  const mvplat::UniqueFd file(open(path, O_RDWR | O_CLOEXEC));
  if (!file.IsOpen()) return std::string(path) + ": " + std::strerror(errno);
  return std::string(path) + ": it cannot be mapped";
}

// A fatal message: the system's text, then the file and the reason.
[[noreturn]] void FatalFileError(const char* text, const std::string& problem) {
  const std::string message = std::string(text) + " (" + problem + ")";
  FatalError(message.c_str());
}

// At most this many passed-over records get a line of their own; a summary line follows.
constexpr size_t kMapRecordLinesMax = 100;

bool RecordFits(const uint8_t* base, uint32_t n, uint32_t recordSize) {
  // Only after a fault has shown a shrunk file is the guard asked; then a record must lie wholly
  // in the part that still has its file.
  return !mvplat::AnyMappedRangeShrunk() ||
         (static_cast<size_t>(n) + 1) * recordSize <= mvplat::MappedBytesValid(base);
}

}  // namespace

void MvServiceHost::CheckDataDirectory() {
  if (std::strlen(dataDirectory_) + kLongestDataSuffix >= kPathSize) {
    char message[512];
    mvplat::FormatInto(message, sizeof message,
                       "The data directory path is too long (at most %zu characters): %s",
                       kPathSize - kLongestDataSuffix - 1, dataDirectory_);
    FatalError(message);
  }
}

void MvServiceHost::CheckDataFolders() const {
  for (const char* folder : {kDataFolder, kCategoryDirectory, kIndexDirectory}) {
    const std::string path = DataFilePath(dataDirectory_, folder);
    struct stat st {};
    const char* why = stat(path.c_str(), &st) != 0 ? std::strerror(errno) : !S_ISDIR(st.st_mode) ? "not a folder" : nullptr;
    if (why == nullptr) continue;
    const std::string message = std::string("The data directory ") + dataDirectory_ + " lacks the folder " + folder +
                                " (" + path + ": " + why + ")";
    FatalError(message.c_str());
  }
}

bool MvServiceHost::LoadFiles(unsigned mask) {
  bool result = true;
  char path[kPathSize];

  if (mask & MVF_CONTROL) {
    if (!DataFilePath(path, dataDirectory_, kControlFile)) FatalError("Couldn't generate control.dat -- check paths.\n");
    if (std::string problem; !PrepareControlFile(path, &problem)) {
      const std::string message = std::string("Couldn't generate control.dat -- check paths. ") + path + ": " + problem + "\n";
      FatalError(message.c_str());
    }
    if (controlFile_.Open(path, kControlShared) && controlFile_.FileSize() >= kControlBlockSize)
      controlBlock_.store(static_cast<ControlBlock*>(controlFile_.View()));
    else
      controlFile_.Close();  // not a usable block (not a regular file): no control block
  }
  if (mask & MVF_SEARCH_MONITOR) {
    if (!DataFilePath(path, dataDirectory_, kSearchMonitorFile))
      FatalError("Couldn't generate SearchMonitor.dat -- check paths.\n");
    if (!FreeSearchMonitorSlotsInPlace(path) && !CreateSearchMonitorFile(path)) {
      const int error = errno;
      if (!SearchMonitorFileIsWhole(path)) {
        const std::string message =
            std::string("Couldn't generate SearchMonitor.dat -- check paths. ") + path + ": " + std::strerror(error) + "\n";
        FatalError(message.c_str());
      }
    }
    if (searchMonitorFile_.Open(path, kSearchMonitorShared) &&
        searchMonitorFile_.FileSize() >= kSearchMonitorSlotSize * kSearchMonitorSlotCount)
      searchMonitorBase_.store(static_cast<uint8_t*>(searchMonitorFile_.View()));
    else
      searchMonitorFile_.Close();
  }
  if (mask & MVF_MACHINE_MAP) {
    static constexpr char kNoMap[] = "ValidMachineMap not found (or empty). Please generate before running MoravelSearch.";
    if (!DataFilePath(path, dataDirectory_, kMachineMapFile)) FatalError(kNoMap);
    if (!machineMapFile_.Open(path, kMachineMapShared)) FatalFileError(kNoMap, FileProblem(path));
    // A size that is no whole number of records is not a map the generator wrote.
    if (const uint32_t size = machineMapFile_.FileSize(); size % kMachineMapRecordSize != 0) {
      machineMapFile_.Close();
      FatalFileError(kNoMap, std::string(path) + ": " + std::to_string(size) + " bytes are not a whole number of " +
                                 std::to_string(kMachineMapRecordSize) + "-byte records");
    }
    PublishMachineMap();
  }
  if (mask & MVF_SEARCH_MACHINE_DB) {
    if (DataFilePath(path, dataDirectory_, kSearchMachineDbFile) &&
        searchMachineFile_.Open(path, kSearchMachineDbShared)) {
      searchMachineCount_.store(searchMachineFile_.FileSize() / kSearchMachineRecordSize);
      searchMachineBase_.store(static_cast<uint8_t*>(searchMachineFile_.View()));
    } else {
      searchMachineBase_.store(nullptr);
      searchMachineCount_.store(0);
      result = false;
    }
  }
  if (mask & MVF_TEMPLATE) {
    static constexpr char kNoTemplate[] = "MoravelSearch requires SearchTemplate.html to be present in data directory.";
    if (!DataFilePath(path, dataDirectory_, kSearchTemplateFile)) FatalError(kNoTemplate);
    if (!templateFile_.Open(path, kSearchTemplateShared)) FatalFileError(kNoTemplate, FileProblem(path));
    templateView_.store(templateFile_.View());
  }
  if (mask & MVF_CATEGORY_DBS) {
    for (int n = 0; n < kCategoryFileCount; ++n) {
      const MvCategoryFile& file = kCategoryFiles[n];
      const bool mapped =
          CategoryFilePath(path, dataDirectory_, file.fileName) && categoryFiles_[n].Open(path, file.sharedName);
      categoryViews_[n].store(mapped ? categoryFiles_[n].View() : nullptr);
    }
  }
  return result;
}

bool MvServiceHost::RemapShrunkMachineMap() {
  if (!machineMapFile_.Shrunk()) return false;
  char path[kPathSize];
  MvMappedFile fresh;
  if (!DataFilePath(path, dataDirectory_, kMachineMapFile) || !fresh.Open(path, kMachineMapShared))
    return false;
  // The name now belongs to the new mapping; the old view stays readable for a reader that took a
  // record address from it just before the switch (its lost part reads zeros).
  machineMapFile_.DisownName();
  retiredMachineMap_.Close();
  retiredMachineMap_ = std::move(machineMapFile_);
  machineMapFile_ = std::move(fresh);
  machineMapBase_.store(nullptr);
  PublishMachineMap();
  return true;
}

void MvServiceHost::PublishMachineMap() {
  const auto* base = static_cast<const uint8_t*>(machineMapFile_.View());
  const uint32_t count = machineMapFile_.FileSize() / kMachineMapRecordSize;
  std::vector<bool> passedOver(count, false);
  std::vector<std::string> lines;
  size_t failed = 0;
  for (uint32_t n = 0; n < count; ++n) {
    MachineMapRecord record;
    std::memcpy(&record, base + static_cast<size_t>(n) * kMachineMapRecordSize, sizeof record);
    const char* problem = MachineMapRecordProblem(record);
    if (problem == nullptr) continue;
    passedOver[n] = true;
    if (++failed <= kMapRecordLinesMax)
      lines.push_back("ValidMachineMap.dat record " + std::to_string(n) + ": " + problem + "; passed over");
  }
  if (failed > kMapRecordLinesMax)
    lines.push_back("ValidMachineMap.dat: " + std::to_string(failed - kMapRecordLinesMax) +
                    " more records fail their check; passed over");
  for (const std::string& line : lines) std::fprintf(stderr, "MoravelSearch: %s\n", line.c_str());
  {
    const std::lock_guard<std::mutex> lock(mapCheckMutex_);
    mapRecordPassedOver_ = std::move(passedOver);
    mapRecordLines_ = std::move(lines);
    anyMapRecordPassedOver_.store(failed > 0);
  }
  machineMapCount_.store(count);
  machineMapBase_.store(const_cast<uint8_t*>(base));
}

bool MvServiceHost::MachineMapRecordPassedOver(uint32_t n) const {
  if (!anyMapRecordPassedOver_.load()) return false;
  const std::lock_guard<std::mutex> lock(mapCheckMutex_);
  return n < mapRecordPassedOver_.size() && mapRecordPassedOver_[n];
}

std::vector<std::string> MvServiceHost::PassedOverMapRecordLines() const {
  const std::lock_guard<std::mutex> lock(mapCheckMutex_);
  return mapRecordLines_;
}

void MvServiceHost::NoticeShrunkMachineFiles(MvService& service) const {
  const unsigned shrunk = ShrunkMachineFiles() & ~service.ReportedFiles();
  if (shrunk == 0) return;
  for (const auto& [mask, file] : {std::pair{MVF_MACHINE_MAP, FileNameOf(kMachineMapFile)},
                                   std::pair{MVF_SEARCH_MACHINE_DB, FileNameOf(kSearchMachineDbFile)}}) {
    if ((shrunk & mask) == 0) continue;
    char line[192];
    mvplat::FormatInto(line, sizeof line,
                       "&R&*&0& %s was shrunk by another program: its lost records are left alone until it is "
                       "mapped again\n",
                       file);
    service.Print(line);
  }
  service.ReportedFiles() |= shrunk;
}

unsigned MvServiceHost::ShrunkMachineFiles() const {
  if (!mvplat::AnyMappedRangeShrunk()) return 0;
  unsigned shrunk = 0;
  if (const uint8_t* base = machineMapBase_.load(); base != nullptr && mvplat::MappedRangeShrunk(base))
    shrunk |= MVF_MACHINE_MAP;
  if (const uint8_t* base = searchMachineBase_.load(); base != nullptr && mvplat::MappedRangeShrunk(base))
    shrunk |= MVF_SEARCH_MACHINE_DB;
  return shrunk;
}

void MvServiceHost::UnloadFiles(unsigned mask) {
  if (mask & MVF_MACHINE_MAP) {
    machineMapBase_.store(nullptr);  // the count stays
    machineMapFile_.Close();
    retiredMachineMap_.Close();
  }
  if (mask & MVF_SEARCH_MACHINE_DB) {
    searchMachineBase_.store(nullptr);
    searchMachineFile_.Close();
  }
  if (mask & MVF_CATEGORY_DBS) {
    for (int n = 0; n < kCategorySlots; ++n) {
      categoryViews_[n].store(nullptr);
      categoryFiles_[n].Close();
    }
  }
  if (mask & MVF_CONTROL) {
    controlBlock_.store(nullptr);
    controlFile_.Flush();
    controlFile_.Close();
  }
  if (mask & MVF_SEARCH_MONITOR) {
    searchMonitorBase_.store(nullptr);
    searchMonitorFile_.Flush();
    searchMonitorFile_.Close();
  }
  // The template stays mapped until the host is destroyed.
}

void MvServiceHost::FlushMachineFiles() {
  machineMapFile_.Flush();
  searchMachineFile_.Flush();
}

MachineMapRecord* MvServiceHost::GetMachineMapRecord(uint32_t n) const {
  uint8_t* base = machineMapBase_.load();
  if (base == nullptr || n >= machineMapCount_.load() || !RecordFits(base, n, kMachineMapRecordSize) ||
      MachineMapRecordPassedOver(n))
    return nullptr;
  return reinterpret_cast<MachineMapRecord*>(base + static_cast<size_t>(n) * kMachineMapRecordSize);
}

SearchMachineRecord* MvServiceHost::GetSearchMachineRecord(uint32_t n) const {
  uint8_t* base = searchMachineBase_.load();
  if (base == nullptr || n >= searchMachineCount_.load() || !RecordFits(base, n, kSearchMachineRecordSize))
    return nullptr;
  return reinterpret_cast<SearchMachineRecord*>(base + static_cast<size_t>(n) * kSearchMachineRecordSize);
}

SearchMonitorSlot* MvServiceHost::GetSearchMonitorSlot(uint32_t n) const {
  uint8_t* base = searchMonitorBase_.load();
  if (base == nullptr || n >= kSearchMonitorSlotCount) return nullptr;
  return reinterpret_cast<SearchMonitorSlot*>(base + static_cast<size_t>(n) * kSearchMonitorSlotSize);
}

void* MvServiceHost::GetCategoryView(int n) const {
  return n >= 0 && n < kCategoryFileCount ? categoryViews_[n].load() : nullptr;
}
