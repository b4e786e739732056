/*
 * Gathers appended bytes in one buffer and passes them in order to a replacement file. A byte
 * below flushed_ has been handed on, one above lies in the buffer at its position minus flushed_.
 * The first failure sticks: later writes are skipped, positions go on counting, and Commit drops
 * the new file instead of renaming it.
 */
#include "apps/mvapmaint/mvappendfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>


namespace {
constexpr size_t kBufferSize = 256 * 1024;
}

void MvAppendFile::Fail() {
  // Later failures do not replace the first error number, and EIO stands in where errno is 0, so a
  // failure is not reported as none.
  if (!failed_) error_ = errno != 0 ? errno : EIO;
  failed_ = true;
}

bool MvAppendFile::Create(const char* path) {
  Abandon();
  error_ = 0;
  if (!file_.Open(path)) {
    error_ = errno;
    return false;
  }
  path_ = path;
  finished_ = false;
  failed_ = false;
  flushed_ = 0;
  used_ = 0;
  if (!buffer_) buffer_.reset(new (std::nothrow) uint8_t[kBufferSize]);
  capacity_ = buffer_ ? kBufferSize : 0;  // without a buffer every append goes straight through
  return true;
}

void MvAppendFile::AppendSlow(const void* data, size_t size) {
  if (!file_.IsOpen()) return;
  // With 262000 bytes buffered, 300 more would pass 262144: the 262000 are written first and the
  // 300 start the buffer anew.
  Flush();
  if (size > capacity_) {  // larger than the whole buffer: straight through
    if (!failed_ && !file_.Write(data, size)) Fail();
    flushed_ += size;  // positions stay those of a complete file even after a failed write
    return;
  }
  std::memcpy(buffer_.get(), data, size);
  used_ = size;
}

void MvAppendFile::PatchByte(uint64_t position, uint8_t value) {
  if (!file_.IsOpen() || position >= Length()) return;
  if (position >= flushed_) {
    // With flushed_ at 262144, position 262150 is buffer byte 6.
    buffer_[static_cast<size_t>(position - flushed_)] = value;  // still in the buffer
  } else if (pwrite(file_.Fd(), &value, 1, static_cast<off_t>(position)) != 1) {
    Fail();
  }
}

void MvAppendFile::Flush() {
  if (used_ > 0 && !failed_ && !file_.Write(buffer_.get(), used_)) Fail();
  flushed_ += used_;
  used_ = 0;
}

bool MvAppendFile::Close() {
  // Commit clears path_, so the directory flush needs this copy.
  const std::string path = path_;
  if (!Finish() || !Commit()) return false;
  if (mvstore::SyncDirectoryOf(path.c_str())) return true;
  Fail();
  return false;
}

bool MvAppendFile::Finish() {
  if (!file_.IsOpen() || finished_) return !failed_;
  Flush();
  if (!failed_ && !file_.Sync()) Fail();
  capacity_ = 0;
  finished_ = true;
  return !failed_;
}

bool MvAppendFile::Commit() {
  if (path_.empty() || !finished_) return false;
  if (failed_) {
    Abandon();
    return false;
  }
  const bool renamed = file_.RenameOver();
  if (!renamed) error_ = errno;
  path_.clear();
  finished_ = false;
  return renamed;
}

bool MvAppendFile::LetGo() {
  if (path_.empty() || !finished_ || failed_ || !file_.Keep()) return false;
  path_.clear();
  finished_ = false;
  return true;
}

void MvAppendFile::Abandon() {
  file_.Discard();
  capacity_ = 0;
  used_ = 0;
  path_.clear();
  finished_ = false;
}
