// The search monitor's slots through their whole life, as the front end and the console share them in
// a published data/SearchMonitor.dat: the file starts with whatever another process left in it (any
// in-use byte, texts without terminators, '&' and "e=" anywhere); the front end (the search core's
// RecordSearch) takes the first free watched slot for each search and fills it; the console's pass
// (ShowSearchMonitorSlots) shows every watched slot in use in number order and frees it, or stops at
// the line its panel refuses; then the front end fills freed slots again and the next pass shows
// them. Nothing outside the watched slots changes, a slot is taken only when free, its texts are cut
// to whole characters within their fields, and every line is whole. A slot file that is not whole
// gets no search at all. A console that starts again over the left-overs frees every slot where it
// is: the same file, all zeros, and the front end goes on recording into it.
//
// Input: byte 0: the first slot the left-over bytes go into; byte 1: the line the panel refuses
// (bits 0-6, 0: none) and whether a console starts over the left-overs first (bit 7); byte 2: where the rest is split into the left-over bytes and the searches; byte 3: the
// lines the pass has shown before (times 8, so the clearing after every 1000th is reached); byte 4:
// bit 0 a cut slot file is published first, bits 1-7 how often the searches are made again. The
// searches are origin and request texts, one after the other, separated by 0xFF bytes.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "apps/mvsearchmonitorline.h"
#include "apps/mvshareddata.h"
#include "mvfuzzfiles.h"
#include "platform/shared_mapping.h"
#include "store/mvfilenames.h"
#include "store/mvrecords.h"
#include "tools/search/mvsearchcore.h"

namespace {

constexpr size_t kFileSize = size_t{kSearchMonitorSlotSize} * kSearchMonitorSlotCount;
constexpr size_t kMostSearches = 160;  // more than the watched slots, so a full set is met

void Check(bool condition) {
  if (!condition) std::abort();
}

const std::string& Dir() {
  static const std::string& dir = []() -> const std::string& {
    const std::string& d = mvfuzz::DataDirectory("mvfuzz-monitor");
    mkdir((d + "/names").c_str(), 0700);
    setenv("MV_SHARED_NAMES_DIR", (d + "/names").c_str(), 1);
    return d;
  }();
  return dir;
}

void WriteFile(const std::string& path, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  const std::string zeros(size, '\0');
  if (std::fwrite(zeros.data(), 1, zeros.size(), f) != zeros.size()) std::abort();
  std::fclose(f);
}

// The console's side of the file: made and published once, mapped for the whole run.
struct Console {
  std::string path = Dir() + "/data/SearchMonitor.dat";
  mvplat::SharedMapping slots;
  Console() {
    WriteFile(path, kFileSize);
    Publish();
  }
  void Publish() {
    slots.Close();
    Check(slots.Open(path.c_str(), kSearchMonitorShared) && slots.Size() == kFileSize);
  }
  uint8_t* Bytes() const { return static_cast<uint8_t*>(slots.View()); }
  SearchMonitorSlot* Slot(uint32_t n) const {
    return reinterpret_cast<SearchMonitorSlot*>(Bytes() + size_t{n} * kSearchMonitorSlotSize);
  }
};

// The console's panel: keeps what it was given, refuses the line numbered refuse (from 1).
class Panel : public SearchMonitorOutput {
 public:
  explicit Panel(size_t refuse) : refuse_(refuse) {}
  bool PrintQueued(const char* line) override {
    ++offered_;
    if (offered_ == refuse_) return false;
    lines.emplace_back(line);
    return true;
  }
  void Clear() override { ++clears; }
  std::vector<std::string> lines;
  uint64_t clears = 0;

 private:
  size_t refuse_;
  size_t offered_ = 0;
};

// A text field as the front end fills it: terminated and zero-padded, the text up to its first NUL
// or, when that does not fit, cut where no character is split.
void CheckField(const char* field, size_t size, std::string_view text) {
  text = text.substr(0, text.find('\0'));
  const size_t length = strnlen(field, size);
  Check(length < size);
  for (size_t i = length; i < size; ++i) Check(field[i] == '\0');
  Check(text.compare(0, length, field, length) == 0);
  if (length == text.size()) return;
  Check(text.size() > size - 1);
  const auto continuation = [&](size_t i) { return (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80; };
  Check(length == 0 || !continuation(length));
  for (size_t i = length + 1; i < size; ++i) Check(continuation(i));
}

// One whole line: no control character before its line break (a text cannot break or forge a
// line), and an origin without them shown as it is.
void CheckLine(const std::string& line, const SearchMonitorSlot& slot) {
  Check(line.size() < kSearchMonitorLineSize && line.size() >= 8 && line.back() == '\n');
  Check(line.compare(0, 3, "&b&") == 0);
  for (size_t i = 0; i + 1 < line.size(); ++i) Check(static_cast<unsigned char>(line[i]) >= 0x20 && line[i] != 0x7f);
  const size_t origin = strnlen(slot.Origin, sizeof slot.Origin);
  bool plain = true;
  for (size_t i = 0; i < origin; ++i) plain = plain && static_cast<unsigned char>(slot.Origin[i]) >= 0x20 && slot.Origin[i] != 0x7f;
  if (plain) Check(line.compare(3, origin, slot.Origin, origin) == 0);
}

struct Search {
  std::string_view origin, request;
};

// The front end records each search: into the first free watched slot, or nowhere when none is free.
// shadow follows what the file must hold.
void RecordAll(mvsearch::MvSearchCore& core, Console& console, const std::vector<Search>& searches,
               std::vector<uint8_t>& shadow) {
  for (const Search& search : searches) {
    uint32_t firstFree = kSearchMonitorWatchedSlots;
    for (uint32_t n = 0; n < kSearchMonitorWatchedSlots && firstFree == kSearchMonitorWatchedSlots; ++n)
      if (!SlotInUse(*console.Slot(n))) firstFree = n;
    const bool taken = core.RecordSearch(search.origin, search.request);
    Check(taken == (firstFree < kSearchMonitorWatchedSlots));
    if (!taken) continue;
    const SearchMonitorSlot& slot = *console.Slot(firstFree);
    Check(slot.InUse == 1);
    CheckField(slot.Origin, sizeof slot.Origin, search.origin);
    CheckField(slot.Request, sizeof slot.Request, search.request);
    std::memcpy(shadow.data() + size_t{firstFree} * kSearchMonitorSlotSize, &slot, sizeof slot);
  }
  Check(std::memcmp(console.Bytes(), shadow.data(), kFileSize) == 0);
}

// One pass of the console: the slots in use, in number order, up to the refused line.
void ShowAll(Console& console, size_t refuse, uint64_t shownBefore, std::vector<uint8_t>& shadow) {
  std::vector<uint32_t> inUse;
  std::vector<std::string> expected;
  for (uint32_t n = 0; n < kSearchMonitorWatchedSlots; ++n) {
    if (!SlotInUse(*console.Slot(n))) continue;
    inUse.push_back(n);
    char line[kSearchMonitorLineSize];
    FormatSearchMonitorLine(*console.Slot(n), line);
    expected.emplace_back(line);
    CheckLine(expected.back(), *console.Slot(n));
  }
  Panel panel(refuse);
  uint64_t shown = shownBefore;
  const bool whole = ShowSearchMonitorSlots([&console](uint32_t n) { return console.Slot(n); }, panel, &shown);
  const bool refused = refuse >= 1 && refuse <= inUse.size();
  Check(whole == !refused);
  const size_t freed = refused ? refuse - 1 : inUse.size();
  Check(panel.lines.size() == freed && shown == shownBefore + freed);
  Check(panel.clears == (shownBefore + freed) / 1000 - shownBefore / 1000);
  for (size_t i = 0; i < freed; ++i) {
    Check(panel.lines[i] == expected[i]);
    shadow[size_t{inUse[i]} * kSearchMonitorSlotSize] = 0;
  }
  Check(std::memcmp(console.Bytes(), shadow.data(), kFileSize) == 0);
}

// A slot file shorter than the whole set, published in the console's place: nothing is recorded.
void CheckCutFile(mvsearch::MvSearchCore& core, Console& console, size_t size) {
  const std::string cutPath = Dir() + "/data/SearchMonitor.cut";
  WriteFile(cutPath, size);
  {
    mvplat::SharedMapping cut;
    Check(cut.Open(cutPath.c_str(), kSearchMonitorShared));
    Check(!core.RecordSearch("10.0.0.1", "q=cut"));
    Check(std::memcmp(cut.View(), std::string(size, '\0').data(), size) == 0);
  }
  console.Publish();
}

// A console that starts again: the earlier run's file, whole, is freed where it is.
void StartAgain(Console& console) {
  struct stat before {}, after {};
  Check(stat(console.path.c_str(), &before) == 0);
  Check(FreeSearchMonitorSlotsInPlace(console.path.c_str()));
  Check(stat(console.path.c_str(), &after) == 0 && after.st_ino == before.st_ino &&
        static_cast<size_t>(after.st_size) == kFileSize);
  for (size_t i = 0; i < kFileSize; ++i) Check(console.Bytes()[i] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static Console* console = new Console;  // never destroyed: the name stays published
  static mvsearch::MvSearchCore* core = new mvsearch::MvSearchCore;
  const uint32_t firstSlot = data[0];
  const size_t refuse = data[1] & 0x7F;
  const bool restart = (data[1] & 0x80) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 5), size - 5);
  const size_t split = rest.size() * data[2] / 255;
  const uint64_t shownBefore = uint64_t{data[3]} * 8;
  const bool cutFile = (data[4] & 1) != 0;
  const size_t rounds = 1 + (data[4] >> 1);

  // What another process left in the file.
  std::memset(console->Bytes(), 0, kFileSize);
  const std::string_view leftOver = rest.substr(0, std::min(split, kFileSize - firstSlot * kSearchMonitorSlotSize));
  std::memcpy(console->Bytes() + firstSlot * kSearchMonitorSlotSize, leftOver.data(), leftOver.size());
  if (restart) StartAgain(*console);
  std::vector<uint8_t> shadow(console->Bytes(), console->Bytes() + kFileSize);

  std::vector<Search> searches;
  std::vector<std::string_view> texts;
  for (std::string_view list = rest.substr(split); !list.empty();) {
    const size_t end = list.find('\xFF');
    texts.push_back(list.substr(0, end));
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
  }
  for (size_t round = 0; round < rounds && searches.size() < kMostSearches; ++round)
    for (size_t i = 0; i + 1 < texts.size() && searches.size() < kMostSearches; i += 2)
      searches.push_back({texts[i], texts[i + 1]});

  if (cutFile) CheckCutFile(*core, *console, 1 + rest.size() % (kFileSize - 1));
  RecordAll(*core, *console, searches, shadow);
  ShowAll(*console, refuse, shownBefore, shadow);
  // The life goes on: freed slots are filled again and the next pass shows every slot in use.
  const std::vector<Search> again(searches.begin(),
                                  searches.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(searches.size(), 4)));
  RecordAll(*core, *console, again, shadow);
  ShowAll(*console, 0, shownBefore, shadow);
  for (uint32_t n = 0; n < kSearchMonitorWatchedSlots; ++n) Check(!SlotInUse(*console->Slot(n)));
  return 0;
}
