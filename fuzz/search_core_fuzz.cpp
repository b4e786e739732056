// The search core (the web page's and mvsearch's reader) over published files of arbitrary bytes:
// a search machine database and one category's name and dir files, mapped through their shared
// names as a running console publishes them. Whatever the files hold, a search reads only inside
// the mappings and ends; and a core with the name index, when it indexed the category (its files
// laid out as the compile writes them), finds exactly the hits of the scan.
//
// Input: byte 0 holds the switches (bit 0: the record index of a server, bit 1: only the fuzzed
// category, bit 2: a machine filter, bit 3: paging, bit 4: folders too, bit 5: sorted by name),
// byte 1 the category, byte 2 the number of
// machine records (1 to 4, zero-padded from the input), bytes 3 and 4 where the rest is split into
// the name file, the dir file and the query words.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "mvfuzzfiles.h"
#include "platform/shared_mapping.h"
#include "store/mvcategories.h"
#include "store/mvfilenames.h"
#include "store/mvrecords.h"
#include "tools/search/mvsearchcore.h"

namespace {

const std::string& Dir() {
  static const std::string& dir = [] () -> const std::string& {
    const std::string& d = mvfuzz::DataDirectory("mvfuzz-searchcore");
    mkdir((d + "/names").c_str(), 0700);
    setenv("MV_SHARED_NAMES_DIR", (d + "/names").c_str(), 1);
    return d;
  }();
  return dir;
}

// Writes a new file over path (a new inode each time, as a maintenance run does).
void Replace(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".new";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  if (rename(temp.c_str(), path.c_str()) != 0) std::abort();
}

// What a console publishes for the whole run: the control block (searching enabled) and the slots.
struct Console {
  mvplat::SharedMapping control, monitor;
  Console() {
    std::string block(kControlBlockSize, '\0');
    block[0] = 1;
    Replace(Dir() + "/data/Control.dat", block);
    Replace(Dir() + "/data/SearchMonitor.dat", std::string(kSearchMonitorSlotSize * kSearchMonitorSlotCount, '\0'));
    if (!control.Open((Dir() + "/data/Control.dat").c_str(), kControlShared) ||
        !monitor.Open((Dir() + "/data/SearchMonitor.dat").c_str(), kSearchMonitorShared))
      std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static Console* console = new Console;  // never destroyed: the names stay published
  (void)console;
  const uint8_t switches = data[0];
  const int category = data[1] % SC_COUNT;
  const size_t machines = 1 + data[2] % 4;
  std::string rest(reinterpret_cast<const char*>(data + 5), size - 5);
  std::string db = rest.substr(0, std::min(rest.size(), machines * kSearchMachineRecordSize));
  db.resize(machines * kSearchMachineRecordSize, '\0');
  rest.erase(0, std::min(rest.size(), machines * kSearchMachineRecordSize));
  const size_t first = rest.size() * data[3] / 255;
  const size_t second = first + (rest.size() - first) * data[4] / 255;
  const std::string names = rest.substr(0, first), dirs = rest.substr(first, second - first);
  const std::string words = rest.substr(second);

  // The files a maintenance run would publish; an empty one is not published at all.
  const std::string nameFile = Dir() + "/data/search/" + kCategoryFiles[2 * category].fileName;
  const std::string dirFile = Dir() + "/data/search/" + kCategoryFiles[2 * category + 1].fileName;
  Replace(Dir() + "/data/SearchMachineDB.dat", db);
  Replace(nameFile, names);
  Replace(dirFile, dirs);
  mvplat::SharedMapping published[3];
  (void)published[0].Open((Dir() + "/data/SearchMachineDB.dat").c_str(), kSearchMachineDbShared);
  (void)published[1].Open(nameFile.c_str(), kCategoryFiles[2 * category].sharedName);
  (void)published[2].Open(dirFile.c_str(), kCategoryFiles[2 * category + 1].sharedName);

  mvsearch::MvSearchCore core((switches & 1) != 0);
  std::string why;
  if (core.Open(&why) != mvsearch::SearchStatus::kOk) return 0;
  mvsearch::SearchQuery query;
  query.words = mvsearch::SplitWords(words.substr(0, 64));
  if (query.words.empty()) query.words = {"a"};
  if ((switches & 2) != 0) query.category = category;
  if ((switches & 4) != 0) query.machine = words.substr(0, 16);
  if ((switches & 8) != 0) {
    query.offset = data[3] % 8;
    query.limit = 1 + data[4] % 8;
  }
  query.folders = (switches & 16) != 0;
  if ((switches & 32) != 0) query.sort = mvsearch::SortOrder::kName;
  mvsearch::SearchResult scanned;
  for (int pass = 0; pass < 2; ++pass) {  // the second one on the record index the first made
    scanned = core.Search(query);
    for (const mvsearch::SearchHit& hit : scanned.hits)
      if (hit.path.size() < hit.name.size()) std::abort();
  }

  mvsearch::MvSearchCore indexed((switches & 1) != 0, true);
  if (indexed.Open(&why) != mvsearch::SearchStatus::kOk) return 0;
  if (indexed.NameIndex(5000).categories != SC_COUNT) return 0;  // the category is left to the scan
  const mvsearch::SearchResult found = indexed.Search(query);
  if (found.status != scanned.status || found.total != scanned.total || found.hits.size() != scanned.hits.size())
    std::abort();
  for (size_t n = 0; n < found.hits.size(); ++n) {
    const mvsearch::SearchHit &a = found.hits[n], &b = scanned.hits[n];
    if (a.path != b.path || a.size != b.size || a.machineName != b.machineName || a.byFolder != b.byFolder) std::abort();
  }
  return 0;
}
