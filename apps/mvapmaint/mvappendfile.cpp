#include "apps/mvapmaint/mvappendfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/replace_file.h"

namespace {
constexpr size_t kBufferSize = 256 * 1024;
}

bool MvAppendFile::Create(const char* path) {
  Abandon();
  fd_ = mvplat::OpenReplacement(path);
  if (fd_ < 0) return false;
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
  if (fd_ < 0) return;
  Flush();
  if (size > capacity_) {  // larger than the whole buffer: straight through
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t left = size;
    while (left > 0) {
      const ssize_t n = write(fd_, p, left);
      if (n <= 0) {
        failed_ = true;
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
  if (fd_ < 0 || position >= Length()) return;
  if (position >= flushed_) {
    buffer_[static_cast<size_t>(position - flushed_)] = value;  // still in the buffer
  } else if (pwrite(fd_, &value, 1, static_cast<off_t>(position)) != 1) {
    failed_ = true;
  }
}

void MvAppendFile::Flush() {
  size_t done = 0;
  while (done < used_) {
    const ssize_t n = write(fd_, buffer_.get() + done, used_ - done);
    if (n <= 0) {
      failed_ = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  flushed_ += used_;
  used_ = 0;
}

bool MvAppendFile::Finish() {
  if (fd_ < 0) return !failed_;
  Flush();
  if (close(fd_) != 0) failed_ = true;
  fd_ = -1;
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
  path_.clear();
  finished_ = false;
  return renamed;
}

void MvAppendFile::Abandon() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  capacity_ = 0;
  used_ = 0;
  if (!path_.empty()) mvplat::DiscardReplacement(path_.c_str());
  path_.clear();
  finished_ = false;
}
