// Arbitrary bytes as one machine's directory file and name file: the pair check and the category
// compile must stay inside their buffers, and the compiled files must hold exactly the records
// the machine's record counts.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/mvapmaint/mvcategorycompiler.h"
#include "apps/mvservicehost.h"
#include "netutils/mvindexfiles.h"

namespace {

// A zero size goes to /dev/null because fmemopen may refuse an empty buffer. The cast is harmless
// since the stream is opened for reading only.
FILE* OpenBytes(const uint8_t* data, size_t size) {
  return size == 0 ? std::fopen("/dev/null", "rb") : fmemopen(const_cast<uint8_t*>(data), size, "rb");
}

void RemoveOutputDirectory();

const std::string& OutputDirectory() {
  // Never destroyed, so the exit handler can still use it.
  static const std::string* dir = [] {
    char pattern[] = "/tmp/mvfuzz-pair-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    std::atexit(&RemoveOutputDirectory);
    return new std::string(made);
  }();
  return *dir;
}

// rmdir succeeds only on an empty directory, so a file the compile writes under a name outside
// kCategoryFiles would leave the directory behind.
void RemoveOutputDirectory() {
  for (const MvCategoryFile& file : kCategoryFiles) unlink((OutputDirectory() + "/" + file.fileName).c_str());
  rmdir(OutputDirectory().c_str());
}

// A file that cannot be opened reads as empty, so it later counts as zero records.
std::string ReadAll(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// Counting stops at the first position where ParseNameRecord fails, so records beyond such a point
// are not counted.
size_t CountRecords(const std::string& bytes) {
  size_t pos = 0, count = 0;
  NameRecord record;
  while (ParseNameRecord(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &pos, &record)) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The remainder lies between 0 and size - 2, so either part can be empty. With size 10 and
  // leading bytes 11 and 0, 11 % 9 gives 2 directory bytes and leaves 6 name bytes.
  const size_t split = (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8) % (size - 1);
  const uint8_t* dirBytes = data + 2;
  const size_t dirSize = split;
  const uint8_t* nameBytes = dirBytes + dirSize;
  const size_t nameSize = size - 2 - dirSize;

  FILE* dirFile = OpenBytes(dirBytes, dirSize);
  FILE* nameFile = OpenBytes(nameBytes, nameSize);
  if (dirFile == nullptr || nameFile == nullptr) std::abort();
  const IndexPairState state = CheckIndexPair(nameFile, dirFile);
  if ((state == IndexPairState::kEmpty) != (dirSize == 0 || nameSize == 0)) std::abort();

  // One compiler serves every input of the process; Create and Close bracket each use.
  static MvCategoryCompiler* compiler = [] {
    auto* made = new MvCategoryCompiler;
    if (!made->AllocateBuffer(64)) std::abort();  // small, so that directory files outgrow it
    return made;
  }();
  if (!compiler->Create(OutputDirectory().c_str(), nullptr)) std::abort();
  SearchMachineRecord record;
  std::memset(&record, 0, sizeof record);
  const bool compiled = compiler->CompileMachine(record, dirFile, nameFile);
  std::fclose(dirFile);
  std::fclose(nameFile);
  // Closing comes before the early return, so a failed compile is closed too, and before the files
  // are read back below.
  compiler->Close();
  if (!compiled) return 0;

  int32_t files = 0;
  for (int c = 0; c < SC_COUNT; ++c) {
    files += record.CategoryFiles[c];
    // A category has both start offsets or neither, and has them exactly when its file count is
    // nonzero.
    if ((record.NameStart[c] == NoOffset) != (record.DirStart[c] == NoOffset)) std::abort();
    if ((record.NameStart[c] == NoOffset) != (record.CategoryFiles[c] == 0)) std::abort();
    // Name files sit at the even indexes of kCategoryFiles: category 3 reads entry 6.
    const std::string names = ReadAll(OutputDirectory() + "/" + kCategoryFiles[2 * c].fileName);
    if (CountRecords(names) != static_cast<size_t>(record.CategoryFiles[c])) std::abort();
  }
  if (files != record.TotalFiles) std::abort();
  return 0;
}
