// The shared data files: created, mapped under their shared names, unmapped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "apps/mvfatalerror.h"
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
// with zero bytes (its own bytes kept) so the whole block can be mapped.
bool PrepareControlFile(const char* path) {
  mvplat::UniqueFd file(open(path, O_RDWR | O_CLOEXEC));
  if (!file.IsOpen()) {
    file.Reset(open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return file.IsOpen() && WriteZeros(file.Get(), kControlBlockSize);
  }
  struct stat st {};
  if (fstat(file.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < static_cast<off_t>(kControlBlockSize))
    (void)ftruncate(file.Get(), kControlBlockSize);
  return true;
}

// SearchMonitor.dat: created anew with 256 zero slots at every load. A front end may still map the
// earlier file, so the new one is written beside it and renamed over it, never truncated.
bool CreateSearchMonitorFile(const char* path) {
  return mvstore::ReplaceFile(path, [](int fd) {
    return WriteZeros(fd, static_cast<size_t>(kSearchMonitorSlotSize) * kSearchMonitorSlotCount);
  });
}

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

bool MvServiceHost::LoadFiles(unsigned mask) {
  bool result = true;
  char path[kPathSize];

  if (mask & MVF_CONTROL) {
    if (!DataFilePath(path, dataDirectory_, kControlFile) || !PrepareControlFile(path))
      FatalError("Couldn't generate control.dat -- check paths.\n");
    if (controlFile_.Open(path, kControlShared) && controlFile_.FileSize() >= kControlBlockSize)
      controlBlock_.store(static_cast<ControlBlock*>(controlFile_.View()));
    else
      controlFile_.Close();  // not a usable block (not a regular file): no control block
  }
  if (mask & MVF_SEARCH_MONITOR) {
    if (!DataFilePath(path, dataDirectory_, kSearchMonitorFile) || !CreateSearchMonitorFile(path))
      FatalError("Couldn't generate SearchMonitor.dat -- check paths.\n");
    if (searchMonitorFile_.Open(path, kSearchMonitorShared) &&
        searchMonitorFile_.FileSize() >= kSearchMonitorSlotSize * kSearchMonitorSlotCount)
      searchMonitorBase_.store(static_cast<uint8_t*>(searchMonitorFile_.View()));
    else
      searchMonitorFile_.Close();
  }
  if (mask & MVF_MACHINE_MAP) {
    if (!DataFilePath(path, dataDirectory_, kMachineMapFile) || !machineMapFile_.Open(path, kMachineMapShared))
      FatalError("ValidMachineMap not found (or empty). Please generate before running MoravelSearch.");
    machineMapCount_.store(machineMapFile_.FileSize() / kMachineMapRecordSize);
    machineMapBase_.store(static_cast<uint8_t*>(machineMapFile_.View()));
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
    if (!DataFilePath(path, dataDirectory_, kSearchTemplateFile) || !templateFile_.Open(path, kSearchTemplateShared))
      FatalError("MoravelSearch requires SearchTemplate.html to be present in data directory.");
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
  machineMapCount_.store(machineMapFile_.FileSize() / kMachineMapRecordSize);
  machineMapBase_.store(static_cast<uint8_t*>(machineMapFile_.View()));
  return true;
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
  if (base == nullptr || n >= machineMapCount_.load() || !RecordFits(base, n, kMachineMapRecordSize)) return nullptr;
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
