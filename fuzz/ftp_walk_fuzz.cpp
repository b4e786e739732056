// An FTP listing of arbitrary bytes through the walk's listing reader into queued paths and name
// records. Every queued path is the current directory plus one walkable name and '/', fits a queue
// entry, and can never lead out of the current directory ('\' is an ordinary character of an FTP
// name); every record holds a name the name file can store.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mvfuzzfiles.h"
#include "netutils/mvdirqueue.h"
#include "netutils/mvftpindexer.h"
#include "netutils/mvindexfiles.h"

namespace {

constexpr const char* kCurrentDir = "/pub/";

const std::string& DataDirectory() { return mvfuzz::DataDirectory("mvfuzz-ftpwalk"); }


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* listing = size == 0 ? std::fopen("/dev/null", "rb") : fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (listing == nullptr) return 0;
  MvIndexFilePair files;
  if (!files.Open(DataDirectory().c_str(), "FTPFUZZ", 17)) std::abort();
  MvDirQueue queue(16);
  queue.SetSpillDirectory(DataDirectory() + "/temp/index");
  uint32_t offset = 0;
  if (!files.AddDirectory(kCurrentDir, &offset)) std::abort();
  const FtpLogTarget log;  // no console, no file
  FtpListingTaker taker{queue, files, kCurrentDir, offset, nullptr, log};
  taker.TakeAll(listing);
  std::fclose(listing);

  char path[kDirQueueEntrySize];
  while (!queue.IsEmpty()) {
    queue.Pop(path);
    const size_t length = strnlen(path, sizeof path);
    if (length == sizeof path || length < 7 || std::strncmp(path, kCurrentDir, 5) != 0 || path[length - 1] != '/')
      std::abort();
    const std::string name(path + 5, length - 6);
    if (name.empty() || name == "." || name == ".." || name[0] == '.' ||
        name.find('/') != std::string::npos)
      std::abort();
  }

  const uint32_t records = files.Records();
  files.Finish();
  const std::string tmn = mvfuzz::ReadWholeFile(DataDirectory() + "/temp/index/FTPFUZZ.tmn");
  size_t pos = 0;
  uint32_t parsed = 0;
  NameRecord record{};
  while (ParseNameRecord(reinterpret_cast<const uint8_t*>(tmn.data()), tmn.size(), &pos, &record)) {
    if (record.nameLength == 0 || record.dirOffset != 0) std::abort();
    ++parsed;
  }
  if (parsed != records || (records > 0 && pos != tmn.size())) std::abort();
  return 0;
}
