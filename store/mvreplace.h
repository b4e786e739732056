#pragma once
// The one way a file of the data directory is regenerated: written beside, made durable, renamed.
//
// On Linux a mapped file can be truncated under its readers, who then die of SIGBUS at the next
// touch of a lost page. So such a file is never truncated or rewritten in place: the new content
// is written to a file beside it (path + ".new", in the same directory), flushed to the disk
// (fsync), renamed over it, and the directory is flushed so that the rename survives a power cut
// too. A reader that mapped the old file keeps a whole view of the old content until it maps the
// name again; one that opens the name afterwards gets the new file. A failed write leaves the old
// file as it was; a power cut leaves either the old file or the whole new one, never an empty one.
//
// One file alone: ReplaceFile / ReplaceFileBytes, or an MvReplacement and its Commit. Several files
// that belong together (one generation): an MvReplacement each, Sync every one, then RenameOver
// every one and SyncDirectoryOf once per directory.
//
// Thread contract: none of its own; one MvReplacement is used by one thread at a time. Two writers
// (threads or processes) that replace the same file at once do not mix their bytes: the second
// one's Open fails with EBUSY while the first holds the file beside.
#include <cstddef>
#include <functional>
#include <string>

#include "platform/file_handle.h"

namespace mvstore {

// The file the replacement of path is written to.
std::string ReplacementPath(const char* path);

// The new content of one file, written beside it. Dropped, with path untouched, unless renamed.
class MvReplacement {
 public:
  MvReplacement() = default;
  ~MvReplacement() { Discard(); }
  MvReplacement(const MvReplacement&) = delete;
  MvReplacement& operator=(const MvReplacement&) = delete;

  // Begins the new content of path, empty (an unfinished one left by an earlier run is reused).
  // False, with errno, when it cannot be created (EBUSY: another writer is replacing path now).
  bool Open(const char* path);
  bool IsOpen() const { return fd_.IsOpen(); }
  // The descriptor to write to (also at positions: pwrite), -1 when not open.
  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }
  // Appends size bytes. False, with errno, when the write fails.
  bool Write(const void* data, size_t size) { return mvplat::WriteAll(fd_.Get(), data, size); }

  // First step: the content written is flushed to the disk. False, with errno, when it cannot be.
  bool Sync();
  // Second step (after Sync): renames the file beside over path. The new name survives a power cut
  // once SyncDirectoryOf(path) has returned. False, with errno and the file beside removed, when
  // the rename fails.
  bool RenameOver();
  // The whole replacement: Sync, RenameOver, SyncDirectoryOf. False, with errno, on the first step
  // that fails; a failed directory flush leaves the new file in place (only its durability is
  // unknown).
  bool Commit();
  // Removes the file beside (when not yet renamed); path is left as it was.
  void Discard();
  // After Sync: lets go of the file beside without renaming or removing it, for a step that
  // renames a whole generation of files together (apps/mvapmaint/mvgeneration.h).
  bool Keep();

 private:
  std::string path_;  // the file to replace; empty when nothing is pending
  mvplat::UniqueFd fd_;
  bool synced_ = false;
};

// Flushes the directory that holds path, so that renames into it survive a power cut.
bool SyncDirectoryOf(const char* path);

// The whole sequence: a replacement is opened, write fills it (returning false on a failure, with
// errno), it is committed. False, with errno and path unchanged, when any step before the rename
// fails.
bool ReplaceFile(const char* path, const std::function<bool(int fd)>& write);
// The same for content in memory.
bool ReplaceFileBytes(const char* path, const void* bytes, size_t size);

// The calls through which a replacement reaches the file system; a test puts a double in their
// place to watch them. Null restores the system's own. Set only while no replacement runs.
struct MvReplaceCalls {
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};
void SetReplaceCallsForTest(const MvReplaceCalls* calls);

// Keeping the file now at path reachable while a later step may still undo its replacement.
// The file kept (path + ".old") is the very old file (a hard link; a copy where the file system
// has none), never rewritten: a reader that mapped the old file sees no change.
std::string PreviousPath(const char* path);
// Keeps the file now at path as its previous one. True also when there is no file at path (then
// RestorePrevious removes what path names by then). False, with errno, when it cannot be kept.
bool KeepPrevious(const char* path);
// Puts the kept file back over path by rename (or removes path when none was there), durably.
// False, with errno, when it cannot.
bool RestorePrevious(const char* path);
// Drops the kept file; path is not touched.
void DropPrevious(const char* path);

}  // namespace mvstore
