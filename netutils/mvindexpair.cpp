// One run's index pair, written beside the machine's previous pair and put in its place only when
// the walk is complete; and the start-up recovery of runs that never ended.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "netutils/mvindexfiles.h"
#include "netutils/mvindexpath.h"
#include "platform/file_handle.h"
#include "platform/text.h"
#include "store/mvfilenames.h"
#include "store/mvreplace.h"

namespace {

// What IndexTemporaryPath adds to a path.
const std::string kTemporarySuffix = IndexTemporaryPath("");

// Flushes the buffered writes and closes the stream (the replacement keeps its own descriptor).
// False (with errno) when a write failed.
bool FlushAndClose(FILE*& file) {
  bool ok = std::fflush(file) == 0 && std::ferror(file) == 0;
  const int error = errno;
  ok = (std::fclose(file) == 0) && ok;
  file = nullptr;
  if (!ok && error != 0) errno = error;
  return ok;
}

// A buffered stream over a duplicate of the replacement's descriptor; null (with errno) when none.
FILE* StreamOf(const mvstore::MvReplacement& replacement) {
  const int fd = dup(replacement.Fd());
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The mkstemp name of an FTP listing file: "DIR" and six letters or digits.
bool IsListingFileName(const char* name) {
  if (std::strncmp(name, "DIR", 3) != 0 || std::strlen(name) != 9) return false;
  for (const char* p = name + 3; *p != '\0'; ++p) {
    const bool alnum = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
    if (!alnum) return false;
  }
  return true;
}

// A finished name file (its end mark) beside a directory file that ends its last entry.
bool IsWholePair(const std::string& namePath, const std::string& dirPath) {
  const mvplat::UniqueFile name(OpenIndexFile(namePath.c_str()));
  const mvplat::UniqueFile dir(OpenIndexFile(dirPath.c_str()));
  return name != nullptr && dir != nullptr && CheckIndexPair(name.get(), dir.get()) == IndexPairState::kValid;
}

}  // namespace

std::string IndexTemporaryPath(const char* path) { return mvstore::ReplacementPath(path); }

MvIndexFilePair::~MvIndexFilePair() { Abandon(); }

bool MvIndexFilePair::Fail(const char* path, int error) {
  (void)mvplat::FormatInto(failure_, sizeof failure_, "%s: %s", path, std::strerror(error));
  return false;
}

bool MvIndexFilePair::Open(const char* dataDirectory, const char* machineName, size_t nameFieldSize) {
  Abandon();
  if (!BuildIndexFilePath(dirPath_, sizeof dirPath_, dataDirectory, machineName, nameFieldSize, kDirectoryFileExtension) ||
      !BuildIndexFilePath(namePath_, sizeof namePath_, dataDirectory, machineName, nameFieldSize, kNameFileExtension) ||
      std::strlen(dirPath_) + kTemporarySuffix.size() >= sizeof dirPath_) {
    dirPath_[0] = namePath_[0] = '\0';
    const char* unsafe = UnsafeMachineNameReason(machineName, nameFieldSize);
    (void)mvplat::FormatInto(failure_, sizeof failure_, "%s", unsafe != nullptr ? unsafe : "the path is too long");
    return false;
  }
  dirBytes_ = nameBytes_ = 0;
  records_ = 0;
  full_ = false;
  // A leftover of an earlier run is replaced; nobody reads a temporary.
  if (dirReplacement_.Open(dirPath_)) dirFile_ = StreamOf(dirReplacement_);
  if (dirFile_ != nullptr && nameReplacement_.Open(namePath_)) nameFile_ = StreamOf(nameReplacement_);
  if (!IsOpen()) {
    const int error = errno;
    Fail(IndexTemporaryPath(dirFile_ == nullptr ? dirPath_ : namePath_).c_str(), error);
    Abandon();
    return false;
  }
  return true;
}

bool MvIndexFilePair::TakesDirectory(const char* path) const {
  return dirBytes_ + std::strlen(path) + 1 <= maxFileBytes_;
}

bool MvIndexFilePair::TakesName(const char* name) const {
  return records_ < maxRecords_ && nameBytes_ + std::strlen(name) + kNameRecordTail <= maxFileBytes_;
}

bool MvIndexFilePair::AddDirectory(const char* path, uint32_t* offset) {
  if (dirFile_ == nullptr) return false;
  if (!TakesDirectory(path)) {
    full_ = true;
    return false;
  }
  *offset = WriteDirEntry(path, dirFile_);
  dirBytes_ += std::strlen(path) + 1;
  return true;
}

bool MvIndexFilePair::AddName(const char* name, uint32_t dirOffset, uint32_t size) {
  if (nameFile_ == nullptr || RecordLimitReached()) return false;
  if (!TakesName(name)) {
    full_ = true;
    return false;
  }
  WriteNameRecord(name, dirOffset, size, nameFile_);
  nameBytes_ += std::strlen(name) + kNameRecordTail;
  ++records_;
  return true;
}

bool MvIndexFilePair::Finish() {
  if (!IsOpen()) {
    Abandon();
    if (failure_[0] == '\0') (void)mvplat::FormatInto(failure_, sizeof failure_, "no index files are open");
    return false;
  }
  WriteEndMark(nameFile_);
  // Both files are whole on the disk before either name changes, so that no crash or power cut
  // can put an empty or cut file in the previous pair's place.
  const auto failed = [this](const char* path) {
    const int error = errno;
    const std::string temporary = IndexTemporaryPath(path);
    Abandon();
    return Fail(temporary.c_str(), error);
  };
  if (!FlushAndClose(nameFile_) || !nameReplacement_.Sync()) return failed(namePath_);
  if (!FlushAndClose(dirFile_) || !dirReplacement_.Sync()) return failed(dirPath_);
  if (!dirReplacement_.RenameOver()) return failed(dirPath_);
  // From here the directory file is the new one: a name file that cannot follow it would make a
  // pair of two runs, so the pair goes instead (the start-up recovery does the same rename).
  if (!nameReplacement_.RenameOver()) {
    const int error = errno;
    (void)unlink(namePath_);
    (void)unlink(dirPath_);
    Fail(namePath_, error);
    dirPath_[0] = namePath_[0] = '\0';
    return false;
  }
  const bool synced = mvstore::SyncDirectoryOf(dirPath_);
  const int error = errno;
  dirPath_[0] = namePath_[0] = '\0';
  if (!synced) return Fail("temp/index", error);
  return true;
}

void MvIndexFilePair::Abandon() {
  Close();
  // The name file goes first: a name file without its directory temporary is what the start-up
  // recovery takes for a run between its two renames.
  nameReplacement_.Discard();
  dirReplacement_.Discard();
  dirPath_[0] = namePath_[0] = '\0';
}

void MvIndexFilePair::Close() {
  if (nameFile_ != nullptr) std::fclose(nameFile_);
  if (dirFile_ != nullptr) std::fclose(dirFile_);
  nameFile_ = dirFile_ = nullptr;
}

std::vector<MvIndexRecovery> RecoverIndexTemporaries(const char* dataDirectory) {
  std::vector<MvIndexRecovery> found;
  const std::string directory = DataFilePath(dataDirectory, kIndexDirectory);
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return found;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
  closedir(listing);
  const std::set<std::string> listed(names.begin(), names.end());

  const std::string dirEnd = kDirectoryFileExtension + kTemporarySuffix;
  const std::string nameEnd = kNameFileExtension + kTemporarySuffix;
  bool changed = false;
  for (const std::string& file : names) {
    const std::string path = directory + "/" + file;
    if (IsListingFileName(file.c_str())) {
      changed |= unlink(path.c_str()) == 0;
      continue;
    }
    const bool isDir = EndsWith(file, dirEnd);
    if (!isDir && !EndsWith(file, nameEnd)) continue;
    const std::string machine = file.substr(0, file.size() - dirEnd.size());
    const std::string base = directory + "/" + machine;
    if (isDir) {
      // A run cut short; its name temporary (if any) is handled under its own name.
      changed |= unlink(path.c_str()) == 0;
      found.push_back({machine, false});
      continue;
    }
    // A name temporary whose directory temporary was there too belongs to a run cut short (the
    // listing decides, not what this loop has removed by now).
    if (listed.count(machine + dirEnd) != 0) {
      changed |= unlink(path.c_str()) == 0;
      continue;
    }
    // Alone, it is the second half of a pair whose directory file was renamed into place just
    // before a crash: it is complete (synced before either rename), and completing the rename
    // restores a whole pair. One that is not whole makes no pair with anything: the machine's
    // files go, as an unfinished pair's would.
    const std::string namePath = base + kNameFileExtension;
    const std::string dirPath = base + kDirectoryFileExtension;
    if (IsWholePair(path, dirPath) && std::rename(path.c_str(), namePath.c_str()) == 0) {
      found.push_back({machine, true});
    } else {
      (void)unlink(path.c_str());
      (void)unlink(namePath.c_str());
      (void)unlink(dirPath.c_str());
      found.push_back({machine, false});
    }
    changed = true;
  }
  if (changed) (void)mvstore::SyncDirectoryOf((directory + "/.").c_str());
  return found;
}
