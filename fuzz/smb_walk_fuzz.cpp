// SMB listings of arbitrary names, attributes, sizes and file ids through the share walk (a scripted
// session in place of the server) into the machine's index files. Whatever the server lists, the
// walk ends, the pair is a valid finished index, every record points at a directory entry, and no
// stored path holds an empty, "." or ".." component.
//
// Input: byte 0 is the number of shares (0 to 3). Then entries, consumed directory by directory in
// the order the walk opens them: a flag byte (0x80 ends the directory's listing, 0x40 makes the
// directory fail to open, 0x01 marks a subdirectory, bits 1-3 are a file id, 0 meaning none), two
// bytes of size, then the name up to a 0x00.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mvfuzzfiles.h"
#include "netutils/mvindexfiles.h"
#include "netutils/mvshareindexer.h"

namespace {

class FuzzSession : public mvplat::SmbSession {
 public:
  FuzzSession(const uint8_t* data, size_t size) : data_(data), size_(size) {
    shares_ = size_ > 0 ? data_[pos_++] % 4 : 0;
  }
  uint32_t ConnectGuest(const char*) override { return mvplat::SMBR_OK; }
  bool OpenShareEnum() override { return true; }
  uint32_t NextShare(char* name, size_t size) override {
    if (nextShare_ >= shares_) return mvplat::SMBR_NO_MORE_ITEMS;
    std::snprintf(name, size, "share%u", nextShare_++);
    return mvplat::SMBR_OK;
  }
  void CloseShareEnum() override {}
  bool OpenDirectory(const char*) override {
    if (pos_ >= size_) return false;
    if ((data_[pos_] & 0x40) != 0) {
      ++pos_;
      return false;
    }
    open_ = true;
    return true;
  }
  bool NextEntry(mvplat::SmbDirEntry* entry) override {
    if (!open_ || pos_ >= size_) return false;
    const uint8_t flags = data_[pos_++];
    if ((flags & 0x80) != 0) return false;
    uint64_t entrySize = 0;
    for (int i = 0; i < 2 && pos_ < size_; ++i) entrySize = entrySize << 8 | data_[pos_++];
    name_.clear();
    while (pos_ < size_ && data_[pos_] != 0) name_.push_back(static_cast<char>(data_[pos_++]));
    if (pos_ < size_) ++pos_;
    entry->name = name_.c_str();
    entry->isDirectory = (flags & 0x01) != 0;
    entry->size = entrySize;
    entry->fileId = (flags >> 1) & 0x07;
    return true;
  }
  void CloseDirectory() override { open_ = false; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  unsigned shares_ = 0;
  unsigned nextShare_ = 0;
  bool open_ = false;
  std::string name_;
};

const std::string& DataDirectory() { return mvfuzz::DataDirectory("mvfuzz-smbwalk"); }

bool HasBadComponent(const std::string& path) {
  // "\\FUZZ\" then components, each followed by '\'.
  if (path.rfind("\\\\FUZZ\\", 0) != 0 || path.back() != '\\') return true;
  for (size_t start = 7, end; start < path.size(); start = end + 1) {
    end = path.find('\\', start);
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ShareIndexSettings().echo = [](const char*) { return true; };
  ShareIndexSettings().newSession = [data, size](uint16_t, int) -> std::unique_ptr<mvplat::SmbSession> {
    return std::make_unique<FuzzSession>(data, size);
  };
  DiscardingConsole console;
  const MvCrawlResult result = CrawlMachine(console, "127.0.0.1", "FUZZ", MvScanFlag::kShares, DataDirectory().c_str());
  if (!result.indexed) std::abort();

  const std::string tmd = mvfuzz::ReadWholeFile(DataDirectory() + "/temp/index/FUZZ.tmd");
  const std::string tmn = mvfuzz::ReadWholeFile(DataDirectory() + "/temp/index/FUZZ.tmn");
  if (!tmd.empty() && tmd.back() != '\0') std::abort();
  std::string entryStarts(tmd.size() + 1, 0);
  for (size_t start = 0, end; start < tmd.size(); start = end + 1) {
    end = tmd.find('\0', start);
    entryStarts[start] = 1;
    if (HasBadComponent(tmd.substr(start, end - start))) std::abort();
  }
  // A finished name file: records whose last separator is '>', or the one byte '>'.
  if (tmn == ">") return 0;
  size_t pos = 0;
  NameRecord record{};
  bool last = false;
  while (ParseNameRecord(reinterpret_cast<const uint8_t*>(tmn.data()), tmn.size(), &pos, &record)) {
    if (last || record.nameLength == 0 || record.dirOffset >= tmd.size() || entryStarts[record.dirOffset] == 0)
      std::abort();
    last = record.isLast;
  }
  if (!last || pos != tmn.size()) std::abort();
  return 0;
}
