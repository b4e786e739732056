#include "apps/mvapmaint/mvappendfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/replace_file.h"

namespace {
constexpr size_t kBufferSize = 256 * 1024;
}

void MvAppendFile::Fail() {
  if (!failed_) error_ = errno != 0 ? errno : EIO;
  failed_ = true;
}

bool MvAppendFile::Create(const char* path) {
  Abandon();
  error_ = 0;
  fd_.Reset(mvplat::OpenReplacement(path));
  if (!fd_.IsOpen()) {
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
  if (!fd_.IsOpen()) return;
  Flush();
  if (size > capacity_) {  // larger than the whole buffer: straight through
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t left = size;
    while (left > 0) {
      const ssize_t n = write(fd_.Get(), p, left);
      if (n <= 0) {
        Fail();
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    flushed_ += size;  // positions stay those of a complete file even after a failed write
    return;
  }
  std::memcpy(buffer_.get(), data, size);
  used_ = size;
}

void MvAppendFile::PatchByte(uint64_t position, uint8_t value) {
  if (!fd_.IsOpen() || position >= Length()) return;
  if (position >= flushed_) {
    buffer_[static_cast<size_t>(position - flushed_)] = value;  // still in the buffer
  } else if (pwrite(fd_.Get(), &value, 1, static_cast<off_t>(position)) != 1) {
    Fail();
  }
}

void MvAppendFile::Flush() {
  size_t done = 0;
  while (done < used_) {
    const ssize_t n = write(fd_.Get(), buffer_.get() + done, used_ - done);
    if (n <= 0) {
      Fail();
      break;
    }
    done += static_cast<size_t>(n);
  }
  flushed_ += used_;
  used_ = 0;
}

bool MvAppendFile::Finish() {
  if (!fd_.IsOpen()) return !failed_;
  Flush();
  // The close is the last word on the writes: the descriptor leaves its owner to be closed here.
  if (close(fd_.Release()) != 0) Fail();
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
  const bool renamed = mvplat::CommitReplacement(path_.c_str());
  if (!renamed) error_ = errno;
  path_.clear();
  finished_ = false;
  return renamed;
}

void MvAppendFile::Abandon() {
  fd_.Reset();
  capacity_ = 0;
  used_ = 0;
  if (!path_.empty()) mvplat::DiscardReplacement(path_.c_str());
  path_.clear();
  finished_ = false;
}
