#include "apps/mvapmaint/mvcategorycompiler.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "apps/mvapmaint/mvcategoryfiles.h"
#include "apps/mvapmaint/mvextensiontable.h"
#include "apps/mvservicehost.h"
#include "netutils/mvindexfiles.h"
#include "platform/byte_order.h"
#include "platform/file_handle.h"
#include "platform/text.h"
#include "store/mvreplace.h"

using mvplat::PutLe32;

namespace {
uint32_t Low32(uint64_t position) { return static_cast<uint32_t>(position); }
}  // namespace

bool MvCategoryCompiler::AllocateBuffer(size_t size) {
  try {
    dirBuffer_.assign(std::max<size_t>(size, 1), 0);
    record_.reserve(256);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void MvCategoryCompiler::NoteFailure(int file, int error) {
  if (failedFile_ != nullptr) return;
  failedFile_ = kCategoryFiles[file].fileName;
  failedError_ = error;
}

bool MvCategoryCompiler::Create(const char* directory, const char** failedFile) {
  directory_ = std::string(directory) + "/";
  failedFile_ = nullptr;
  failedError_ = 0;
  for (int c = 0; c < SC_COUNT; ++c) {
    for (int kind = 0; kind < 2; ++kind) {
      const MvCategoryFile& file = kCategoryFiles[2 * c + kind];
      MvAppendFile& out = kind == 0 ? names_[c] : dirs_[c];
      char path[kPathSize];
      const bool formed = mvplat::FormatInto(path, sizeof path, "%s/%s", directory, file.fileName);
      if (!formed || !out.Create(path)) {
        NoteFailure(2 * c + kind, formed ? out.Error() : ENAMETOOLONG);
        if (failedFile != nullptr) *failedFile = file.fileName;
        Abandon();
        return false;
      }
    }
  }
  return true;
}

// Finishes all twelve files beside their targets; when one fails, all are abandoned.
bool MvCategoryCompiler::FinishAll() {
  bool ok = true;
  for (int c = 0; c < SC_COUNT; ++c) {
    for (int kind = 0; kind < 2; ++kind) {
      MvAppendFile& out = kind == 0 ? names_[c] : dirs_[c];
      if (!out.Finish()) {
        NoteFailure(2 * c + kind, out.Error());
        ok = false;
      }
    }
  }
  if (!ok) Abandon();
  return ok;
}

bool MvCategoryCompiler::Close() {
  // The twelve files replace the earlier twelve together or not at all, so a front end never
  // pairs a new name file with an old dir file.
  if (!FinishAll()) return false;
  bool ok = true;
  for (int c = 0; c < SC_COUNT; ++c) {
    for (int kind = 0; kind < 2; ++kind) {
      MvAppendFile& out = kind == 0 ? names_[c] : dirs_[c];
      if (!out.Commit()) {
        NoteFailure(2 * c + kind, out.Error());
        ok = false;
      }
    }
  }
  // The twelve share one directory: one flush makes their renames durable.
  if (ok && !mvstore::SyncDirectoryOf(directory_.c_str())) {
    NoteFailure(0, errno);
    ok = false;
  }
  return ok;
}

bool MvCategoryCompiler::FinishForSwitch() {
  if (!FinishAll()) return false;
  for (int c = 0; c < SC_COUNT; ++c) {
    names_[c].LetGo();
    dirs_[c].LetGo();
  }
  return true;
}

void MvCategoryCompiler::Abandon() {
  for (int c = 0; c < SC_COUNT; ++c) {
    names_[c].Abandon();
    dirs_[c].Abandon();
  }
}

std::string_view MvCategoryCompiler::DirectoryAt(FILE* dirFile, uint32_t offset) {
  auto inWindow = [&]() -> std::string_view {
    if (offset < windowStart_ || offset >= windowStart_ + windowUsed_) return {};
    const char* path = reinterpret_cast<const char*>(dirBuffer_.data() + (offset - windowStart_));
    const size_t left = windowUsed_ - static_cast<size_t>(offset - windowStart_);
    const size_t length = strnlen(path, left);
    // A path that runs past the window is whole only where the window ends with the file.
    if (length == left && windowStart_ + windowUsed_ < dirSize_ && length < kMaxDirectoryPath) return {};
    return std::string_view(path, std::min(length, kMaxDirectoryPath));
  };
  if (const std::string_view path = inWindow(); path.data() != nullptr) return path;
  // The name records of a machine point into its directory file mostly in order: the window moves
  // on to the path asked for, and is widened once for a path longer than itself.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      if (dirBuffer_.size() > kMaxDirectoryPath) break;
      try {
        dirBuffer_.resize(kMaxDirectoryPath + 1);
      } catch (const std::bad_alloc&) {
        break;
      }
    }
    windowStart_ = offset;
    windowUsed_ = 0;
    if (fseeko(dirFile, static_cast<off_t>(offset), SEEK_SET) == 0)
      windowUsed_ = std::fread(dirBuffer_.data(), 1, dirBuffer_.size(), dirFile);
    if (const std::string_view path = inWindow(); path.data() != nullptr) return path;
  }
  windowUsed_ = 0;  // the file could not be read there
  return std::string_view(reinterpret_cast<const char*>(dirBuffer_.data()), 0);
}

bool MvCategoryCompiler::CompileMachine(SearchMachineRecord& record, FILE* dirFile, FILE* nameFile) {
  dirSize_ = static_cast<uint64_t>(mvplat::FileSize(dirFile));
  if (dirSize_ == 0 || mvplat::FileSize(nameFile) == 0) return false;
  windowStart_ = 0;
  windowUsed_ = 0;

  bool started[SC_COUNT] = {};
  uint32_t lastDir[SC_COUNT] = {};
  for (int c = 0; c < SC_COUNT; ++c) {
    record.NameStart[c] = Low32(names_[c].Length());
    record.DirStart[c] = Low32(dirs_[c].Length());
  }

  MvNameFileReader reader(nameFile);
  for (;;) {
    const size_t length = ReadNameRecord(record_, reader);
    if (length == 0) break;
    size_t end = 0;
    NameRecord parsed{};
    if (!ParseNameRecord(record_.data(), length, &end, &parsed)) break;  // a whole record is always read
    uint8_t* fields = record_.data() + parsed.nameLength + kNameTailDirOffset;
    const uint32_t dirOffset = parsed.dirOffset;
    const uint32_t size = parsed.size;
    // A directory offset outside this machine's directory file names no directory of it.
    if (dirOffset >= dirSize_) continue;
    const int c = ClassifyName(record_.data(), length);
    MvAppendFile& names = names_[c];
    MvAppendFile& dirs = dirs_[c];
    const uint32_t namePosition = Low32(names.Length());

    const bool newRun = !started[c] || dirOffset > lastDir[c];
    PutLe32(fields, newRun ? Low32(dirs.Length()) : 0);
    names.Append(record_.data(), length);
    if (newRun) {
      started[c] = true;
      lastDir[c] = dirOffset;
      const std::string_view path = DirectoryAt(dirFile, dirOffset);
      dirs.Append(path.data(), path.size());
      uint8_t tail[kCategoryDirTail];
      EncodeCategoryDirTail(tail, namePosition);
      dirs.Append(tail, sizeof tail);
    }
    // Sizes are unsigned 32-bit: a 3 GB file adds 3 GB.
    record.TotalBytes += static_cast<float>(size);
    record.CategoryBytes[c] += static_cast<float>(size);
    record.TotalFiles += 1;
    record.CategoryFiles[c] += 1;
  }

  for (int c = 0; c < SC_COUNT; ++c) {
    if (dirs_[c].Length() > 1) dirs_[c].PatchByte(dirs_[c].Length() - kCategoryDirEndMarkBack, kNameEndMark);
    if (names_[c].Length() > 1) names_[c].PatchByte(names_[c].Length() - kCategoryNameEndMarkBack, kNameEndMark);
    if (!started[c]) {
      record.NameStart[c] = NoOffset;
      record.DirStart[c] = NoOffset;
    }
  }
  return true;
}
