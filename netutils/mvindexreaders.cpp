// The readers of the index files: the streaming name record reader, the pair check and the open
// that takes regular files only.
#include "netutils/mvindexfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_handle.h"

bool MvNameFileReader::Refill() {
  pos_ = 0;
  end_ = std::fread(block_, 1, sizeof block_, file_);
  return end_ > 0;
}

bool MvNameFileReader::AtEnd() { return pos_ == end_ && !Refill(); }

size_t ReadNameRecord(std::vector<uint8_t>& buffer, MvNameFileReader& file) {
  constexpr size_t kFields = kNameRecordTail - 1;  // directory offset and size
  buffer.clear();
  bool overlong = false;
  for (;;) {
    if (file.AtEnd()) return 0;
    const uint8_t* begin = file.block_ + file.pos_;
    const uint8_t* end = file.block_ + file.end_;
    const uint8_t* p = begin;
    while (p != end && !IsNameSeparator(*p)) ++p;
    const uint8_t* stop = p != end ? p + 1 : end;
    if (!overlong && buffer.size() + static_cast<size_t>(stop - begin) + kFields > kMaxNameRecordLength) {
      overlong = true;
      buffer.clear();
    }
    if (!overlong) buffer.insert(buffer.end(), begin, stop);
    file.pos_ += static_cast<size_t>(stop - begin);
    if (p == end) continue;
    if (!overlong) break;
    for (size_t i = 0; i < kFields && !file.AtEnd(); ++i) ++file.pos_;  // pass over its offset and size
    overlong = false;
  }
  const size_t length = buffer.size() + kFields;
  if (file.end_ - file.pos_ >= kFields) {
    buffer.insert(buffer.end(), file.block_ + file.pos_, file.block_ + file.pos_ + kFields);
    file.pos_ += kFields;
    return length;
  }
  buffer.resize(length, 0);
  for (size_t i = length - kFields; i < length && !file.AtEnd(); ++i) buffer[i] = file.block_[file.pos_++];
  return length;
}

namespace {
int ByteAt(FILE* file, off_t position) {
  if (fseeko(file, position, SEEK_SET) != 0) return EOF;
  return std::fgetc(file);
}
}  // namespace

IndexPairState CheckIndexPair(FILE* nameFile, FILE* dirFile) {
  const off_t nameSize = mvplat::FileSize(nameFile);
  const off_t dirSize = mvplat::FileSize(dirFile);
  if (nameSize == 0 || dirSize == 0) return IndexPairState::kEmpty;
  constexpr off_t kTail = static_cast<off_t>(kNameRecordTail);
  const int endMark = ByteAt(nameFile, nameSize >= kTail ? nameSize - kTail : 0);
  const int lastDirByte = ByteAt(dirFile, dirSize - 1);
  return endMark == kNameEndMark && lastDirByte == kDirEntryEnd ? IndexPairState::kValid : IndexPairState::kCorrupt;
}

FILE* OpenIndexFile(const char* path) {
  // Non-blocking, so that a named pipe under the name does not hold the open; the check is made on
  // the descriptor itself, so nothing can swap the file between the check and the reads.
  mvplat::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.IsOpen() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  FILE* file = fdopen(fd.Get(), "rb");
  if (file != nullptr) (void)fd.Release();  // the stream owns it now
  return file;
}
