#include "tools/search/mvcategoryscan.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <atomic>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "apps/mvapmaint/mvcategoryfiles.h"
#include "netutils/mvindexfiles.h"
#include "tools/common/mvutf8.h"
#include "tools/search/mvcasefold.h"

namespace mvsearch {

WordMatcher::WordMatcher(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    std::string folded = Folded(word);
    if (folded.empty()) continue;
    if (IsAscii(folded)) {
      if (folded.size() > anchor_.size()) anchor_ = folded;
      ascii_.push_back(std::move(folded));
    } else {
      other_.push_back(std::move(folded));
    }
  }
}

bool WordMatcher::Matches(std::string_view name) { return HoldsAll(name, AllWords()); }

uint64_t WordMatcher::WordsIn(std::string_view text) {
  uint64_t found = 0;
  size_t bit = 0;
  const auto mark = [&](bool holds) {
    if (holds && bit < kMaxMaskedWords) found |= uint64_t{1} << bit;
    ++bit;
  };
  if (IsAscii(text)) {
    // An ASCII text folds to its small letters: ASCII words byte for byte, no other word at all.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    for (const std::string& word : ascii_) mark(FindAsciiCaseless(bytes, text.size(), 0, word) != text.size());
    return found;
  }
  scratch_.clear();
  FoldText(text, scratch_);
  for (const std::string& word : ascii_) mark(FindFolded(scratch_, word) != std::string::npos);
  for (const std::string& word : other_) mark(FindFolded(scratch_, word) != std::string::npos);
  return found;
}

bool WordMatcher::HoldsAll(std::string_view text, uint64_t need) {
  if (WordCount() > kMaxMaskedWords) {
    // Past the mask's width every word is looked for on its own.
    if (IsAscii(text)) {
      if (!other_.empty()) return false;
      const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
      for (const std::string& word : ascii_)
        if (FindAsciiCaseless(bytes, text.size(), 0, word) == text.size()) return false;
      return true;
    }
    scratch_.clear();
    FoldText(text, scratch_);
    for (const auto* words : {&ascii_, &other_})
      for (const std::string& word : *words)
        if (FindFolded(scratch_, word) == std::string::npos) return false;
    return true;
  }
  return (WordsIn(text) & need) == need;
}

std::string_view FolderText(std::string_view directory) {
  if (directory.substr(0, 2) != "\\\\") return directory;
  const size_t machineEnd = directory.find('\\', 2);
  return machineEnd == std::string_view::npos ? std::string_view() : directory.substr(machineEnd + 1);
}

void MvRunIndex::Build(const CategoryBytes& files) const {
  std::call_once(once_, [&] {
    CategoryDirRecord dir;
    for (size_t offset = 0; ParseCategoryDirRecord(files.dirs, files.dirsSize, offset, &dir); offset = dir.end) {
      // A sound dir file names increasing runs inside the name file; anything else is left out.
      if (dir.nameOffset >= files.namesSize || (!starts_.empty() && dir.nameOffset <= starts_.back())) continue;
      starts_.push_back(dir.nameOffset);
      dirRecords_.push_back(static_cast<uint32_t>(offset));
    }
  });
}

void MvRunIndex::BuildRecords(const CategoryBytes& files, const std::vector<MachinePart>& parts) const {
  std::call_once(recordsOnce_, [&] {
    for (const MachinePart& part : parts) {
      size_t pos = part.start;
      NameRecord record;
      for (size_t at = pos; ParseNameRecord(files.names, files.namesSize, &pos, &record); at = pos) {
        if (at > UINT32_MAX) break;
        if (records_.empty() || at > records_.back()) records_.push_back(static_cast<uint32_t>(at));
        if (record.isLast) break;
      }
    }
  });
}

namespace {

// Lets the mapping's pages wholly inside names[begin, end) go: the process's page table no longer
// holds them, and a later read maps them in again from the page cache. A one-shot search that lets
// go as it scans, on its threads, leaves little to the single thread that unmaps at its end.
void DropPages(const uint8_t* names, size_t begin, size_t end) {
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(names + begin) + page - 1) / page * page;
  const uintptr_t last = reinterpret_cast<uintptr_t>(names + end) / page * page;
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// Stretches of the name file below this size are read by one thread.
constexpr size_t kStretchBytes = 1u << 20;

std::string_view DirectoryAt(const CategoryBytes& files, uint32_t dirRecord) {
  CategoryDirRecord dir;
  return ParseCategoryDirRecord(files.dirs, files.dirsSize, dirRecord, &dir) ? dir.path : std::string_view();
}

// Every record of every part, each name compared (no ASCII word to look for first).
void ScanEveryRecord(const CategoryBytes& files, const std::vector<MachinePart>& parts, WordMatcher& matcher,
                     const std::function<bool(uint32_t)>& machineWanted, const std::function<void(const CategoryHit&)>& hit) {
  for (const MachinePart& part : parts) {
    if (!machineWanted(part.machine)) continue;
    MvCategoryPartReader reader(files.names, files.namesSize, files.dirs, files.dirsSize,
                                static_cast<uint32_t>(part.start));
    CategoryNameEntry e;
    while (reader.Next(&e)) {
      const std::string_view name(e.record.name, e.record.nameLength);
      if (matcher.Matches(name)) hit({part.machine, name, e.record.size, e.directory});
    }
  }
}

}  // namespace

namespace {

// One stretch of the name file that a worker scans on its own. It begins where a run begins (or at
// the file's start), so no candidate's run reaches back into the stretch before it.
struct Stretch {
  size_t begin = 0;
  size_t end = 0;
  size_t consumed = 0;        // where the records this stretch read end
  std::vector<CategoryHit> hits;
};

// Reads name records as ParseNameRecord does, finding their separators 32 bytes at a time and
// keeping the bytes' separator bits between records (a record is shorter than a block or two).
class RecordWalker {
 public:
  // Where the record that starts at start ends (as *pos after Parse), or SIZE_MAX when Parse would
  // fail there.
  size_t End(const uint8_t* data, size_t size, size_t start) {
    if (start >= size) return SIZE_MAX;
    const size_t sep = Separator(data, size, start);
    return sep == size || size - sep < kNameRecordTail ? SIZE_MAX : sep + kNameRecordTail;
  }
  bool Parse(const uint8_t* data, size_t size, size_t* pos, NameRecord* out) {
    const size_t start = *pos;
    if (start >= size) return false;
    const size_t sep = Separator(data, size, start);
    if (sep == size || size - sep < kNameRecordTail) return false;
    out->name = reinterpret_cast<const char*>(data + start);
    out->nameLength = sep - start;
    out->isLast = data[sep] == kNameEndMark;
    out->dirOffset = Le32(data + sep + kNameTailDirOffset);
    out->size = Le32(data + sep + kNameTailSize);
    *pos = sep + kNameRecordTail;
    return true;
  }

 private:
  static uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }
  // The first separator at or after pos, or size.
  size_t Separator(const uint8_t* data, size_t size, size_t pos) {
    for (;;) {
      const size_t block = pos / 32 * 32;
      if (block != block_) Load(data, size, block);
      const uint32_t bits = bits_ & (~uint32_t{0} << (pos - block));
      if (bits != 0) return block + static_cast<size_t>(__builtin_ctz(bits));
      pos = block + 32;
      if (pos >= size) return size;
    }
  }
  void Load(const uint8_t* data, size_t size, size_t block) {
    block_ = block;
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && size - block >= 32) {
      bits_ = SeparatorBitsAvx2(data + block);
      return;
    }
#endif
    bits_ = 0;
    for (size_t k = 0; k < 32 && block + k < size; ++k)
      if (IsNameSeparator(data[block + k])) bits_ |= uint32_t{1} << k;
  }
#if defined(__x86_64__)
  __attribute__((target("avx2"))) static uint32_t SeparatorBitsAvx2(const uint8_t* bytes) {
    const __m256i v = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes)), _mm256_set1_epi8(0x02));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(kNameEndMark)))));
  }
#endif
  size_t block_ = SIZE_MAX;
  uint32_t bits_ = 0;
};

// What one thread needs to read candidates: its own matcher (a scratch buffer) and the machines it
// has asked machineWanted about.
struct StretchReader {
  const CategoryBytes& files;
  const std::vector<MachinePart>& parts;
  const MvRunIndex& runs;
  const MvCandidateFinder& finder;
  const std::function<bool(uint32_t)>& machineWanted;
  WordMatcher matcher;
  std::vector<int8_t> wanted;  // per part: -1 not asked yet, else the answer
  RecordWalker walker{};

  bool PartWanted(size_t p) {
    if (wanted[p] < 0) wanted[p] = machineWanted(parts[p].machine) ? 1 : 0;
    return wanted[p] != 0;
  }

  // Reads the candidates of [begin, end) in file order; candidates before consumed lie in a record
  // read already. Returns where the last record it read ends (at least consumed).
  template <typename Hit>
  size_t Read(size_t begin, size_t end, size_t consumed, Hit&& hit);
};

template <typename Hit>
size_t StretchReader::Read(size_t begin, size_t end, size_t consumed, Hit&& hit) {
  const std::vector<uint32_t>& starts = runs.Starts();
  const std::vector<uint32_t>& records = runs.Records();
  // Where the walk stands: the next record start known inside the current run.
  size_t run = SIZE_MAX;  // index into starts, SIZE_MAX before the first run
  size_t cursor = 0;
  size_t partIndex = SIZE_MAX;
  std::string_view directory;
  for (size_t at = finder.Next(files.names, files.namesSize, std::max(begin, consumed), end); at < end;
       at = finder.Next(files.names, files.namesSize, std::max(at + 1, consumed), end)) {
    // The machine whose part holds the candidate, and the run inside it.
    const auto part = std::upper_bound(parts.begin(), parts.end(), at,
                                       [](size_t a, const MachinePart& p) { return a < p.start; });
    if (part == parts.begin()) continue;  // before every machine's part
    const size_t p = static_cast<size_t>(part - parts.begin()) - 1;
    const auto runIt = std::upper_bound(starts.begin(), starts.end(), static_cast<uint32_t>(std::min<size_t>(at, UINT32_MAX)));
    size_t r = runIt == starts.begin() ? SIZE_MAX : static_cast<size_t>(runIt - starts.begin()) - 1;
    // The part's first record always begins a run; a run named before the part is not its own.
    size_t runStart = parts[p].start;
    uint32_t runDir = parts[p].dirStart;
    if (r != SIZE_MAX && starts[r] >= parts[p].start) {
      runStart = starts[r];
      runDir = runs.DirRecords()[r];
    } else {
      r = SIZE_MAX - 1;  // the part's own first run
    }
    if (r != run || p != partIndex || cursor > at) {
      run = r;
      partIndex = p;
      cursor = runStart;
      directory = DirectoryAt(files, runDir);
    }
    NameRecord record;
    size_t recordStart = cursor;
    bool found = false;
    if (!records.empty()) {
      // The record index says where the candidate's record starts.
      const auto rec = std::upper_bound(records.begin(), records.end(), static_cast<uint32_t>(std::min<size_t>(at, UINT32_MAX)));
      if (rec != records.begin()) {
        recordStart = *(rec - 1);
        cursor = recordStart;
        found = recordStart >= runStart && ParseNameRecord(files.names, files.namesSize, &cursor, &record) && at < cursor;
      }
    } else {
      // Read records from the cursor up to the one that holds the candidate.
      while (cursor <= at) {
        recordStart = cursor;
        const size_t recordEnd = walker.End(files.names, files.namesSize, cursor);
        if (recordEnd == SIZE_MAX) break;
        cursor = recordEnd;
        if (at < cursor) {
          size_t start = recordStart;
          found = walker.Parse(files.names, files.namesSize, &start, &record);
          break;
        }
      }
    }
    if (!found) {
      consumed = at + 1;
      run = SIZE_MAX;  // a damaged run: start again from the next candidate's run
      continue;
    }
    consumed = cursor;
    if (at >= recordStart + record.nameLength) continue;  // in the record's offset or size
    if (!PartWanted(p)) continue;
    const std::string_view name(record.name, record.nameLength);
    if (matcher.Matches(name)) hit(CategoryHit{parts[p].machine, name, record.size, directory});
  }
  return consumed;
}

// The stretches' bounds: about every namesSize / count bytes, each moved on to the next place where
// a run or a part begins. Fewer when runs are long.
std::vector<Stretch> Stretches(const CategoryBytes& files, const std::vector<MachinePart>& parts,
                               const std::vector<uint32_t>& starts, size_t count) {
  std::vector<Stretch> stretches(1);
  for (size_t k = 1; k < count; ++k) {
    const size_t target = files.namesSize / count * k;
    size_t bound = files.namesSize;
    const auto run = std::lower_bound(starts.begin(), starts.end(), static_cast<uint32_t>(std::min<size_t>(target, UINT32_MAX)));
    if (run != starts.end()) bound = *run;
    const auto part = std::lower_bound(parts.begin(), parts.end(), target,
                                       [](const MachinePart& p, size_t t) { return p.start < t; });
    if (part != parts.end()) bound = std::min(bound, part->start);
    if (bound <= stretches.back().begin || bound >= files.namesSize) continue;
    stretches.back().end = bound;
    stretches.emplace_back().begin = bound;
  }
  stretches.back().end = files.namesSize;
  return stretches;
}

}  // namespace

void ScanCategory(const CategoryBytes& files, const std::vector<MachinePart>& parts, const MvRunIndex& runs,
                  WordMatcher& matcher, const std::function<bool(uint32_t)>& machineWanted,
                  const std::function<void(const CategoryHit&)>& hit, unsigned threads, bool dropRead) {
  if (files.names == nullptr || parts.empty()) return;
  const std::string& anchor = matcher.Anchor();
  if (anchor.empty()) return ScanEveryRecord(files, parts, matcher, machineWanted, hit);

  runs.Build(files);
  // Candidates: where the longest ASCII word occurs, and where a name holds a character whose
  // fold may make it (İstanbul for istanbul), both found in one pass.
  const MvCandidateFinder finder(anchor);
  const size_t count = threads <= 1 || files.namesSize < kStretchBytes
                           ? 1
                           : std::min<size_t>(files.namesSize / kStretchBytes, size_t{threads} * 4);
  if (count <= 1) {
    StretchReader reader{files, parts, runs, finder, machineWanted, matcher, std::vector<int8_t>(parts.size(), -1)};
    reader.Read(0, files.namesSize, 0, hit);
    return;
  }

  // Stretches on several threads; this one hands their hits on in file order as each stretch is
  // done (reading stretches itself while the next one is not), so the hits are made while the rest
  // is scanned. A stretch begins a run, so only the records read can tie it to the one before:
  // where a damaged run's records reach into the next stretch, that one is read again from where
  // they end, as one walk would have.
  std::vector<Stretch> stretches = Stretches(files, parts, runs.Starts(), count);
  const size_t total = stretches.size();
  const auto done = std::make_unique<std::atomic<bool>[]>(total);
  std::atomic<size_t> next{0};
  std::atomic<size_t> handedOn{0};  // stretches whose hits are made
  std::atomic<size_t> nextDrop{0};
  const auto readStretch = [&](StretchReader& reader, size_t s, size_t consumed) {
    Stretch& stretch = stretches[s];
    stretch.hits.clear();
    stretch.consumed = reader.Read(stretch.begin, stretch.end, consumed,
                                   [&](const CategoryHit& found) { stretch.hits.push_back(found); });
  };
  const auto newReader = [&] {
    return StretchReader{files, parts, runs, finder, machineWanted, matcher, std::vector<int8_t>(parts.size(), -1)};
  };
  const auto work = [&] {
    StretchReader reader = newReader();
    for (size_t s; (s = next.fetch_add(1)) < total;) {
      readStretch(reader, s, 0);
      done[s].store(true, std::memory_order_release);
      done[s].notify_one();
    }
    // Then the pages of the stretches handed on are let go, each once its hits are made.
    for (size_t s; dropRead && (s = nextDrop.fetch_add(1)) < total;) {
      for (size_t h; (h = handedOn.load(std::memory_order_acquire)) <= s;) handedOn.wait(h, std::memory_order_acquire);
      DropPages(files.names, stretches[s].begin, stretches[s].end);
    }
  };
  struct Pool {
    std::atomic<size_t>& handedOn;
    size_t total;
    std::vector<std::thread> threads;
    ~Pool() {  // also when a hit throws: no worker waits for a stretch this thread never hands on
      handedOn.store(total, std::memory_order_release);
      handedOn.notify_all();
      for (std::thread& t : threads) t.join();
    }
  };
  Pool pool{handedOn, total, {}};
  for (size_t w = 1; w < std::min<size_t>(threads, total); ++w) pool.threads.emplace_back(work);
  StretchReader reader = newReader();
  size_t consumed = 0;
  for (size_t handed = 0; handed < total;) {
    if (!done[handed].load(std::memory_order_acquire)) {
      if (const size_t s = next.fetch_add(1); s < total) {
        readStretch(reader, s, 0);
        done[s].store(true, std::memory_order_release);
      } else {
        done[handed].wait(false, std::memory_order_acquire);
      }
      continue;
    }
    Stretch& stretch = stretches[handed];
    if (consumed > stretch.begin) readStretch(reader, handed, consumed);
    consumed = std::max(consumed, stretch.consumed);
    // The names and folders were read on other threads: asked for a few hits ahead, they are in
    // this thread's cache when the hit is made.
    constexpr size_t kAhead = 16;
    for (size_t n = 0; n < stretch.hits.size(); ++n) {
      if (n + kAhead < stretch.hits.size()) {
        const CategoryHit& ahead = stretch.hits[n + kAhead];
        __builtin_prefetch(ahead.name.data());
        __builtin_prefetch(ahead.name.data() + ahead.name.size());
        __builtin_prefetch(ahead.directory.data());
        __builtin_prefetch(ahead.directory.data() + ahead.directory.size());
      }
      hit(stretch.hits[n]);
    }
    std::vector<CategoryHit>().swap(stretch.hits);
    // The workers letting pages go are woken now and then, not for every stretch: waking a thread
    // costs this one a system call.
    handedOn.store(++handed, std::memory_order_release);
    if (handed % 8 == 0 || handed == total) handedOn.notify_all();
  }
}

void ScanFolders(const CategoryBytes& files, const std::vector<MachinePart>& parts, const MvRunIndex& runs,
                 WordMatcher& matcher, const std::function<bool(uint32_t)>& machineWanted,
                 const std::function<void(const CategoryHit&)>& hit) {
  if (files.names == nullptr || parts.empty() || matcher.WordCount() == 0 ||
      matcher.WordCount() > WordMatcher::kMaxMaskedWords)
    return;
  runs.Build(files);
  // Every run: the parts' first ones and those the dir file names, by start.
  std::vector<std::pair<uint32_t, uint32_t>> all;  // start, DirRecord
  for (const MachinePart& part : parts)
    if (part.start <= UINT32_MAX) all.emplace_back(static_cast<uint32_t>(part.start), part.dirStart);
  for (size_t r = 0; r < runs.Starts().size(); ++r) all.emplace_back(runs.Starts()[r], runs.DirRecords()[r]);
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  all.erase(std::unique(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            all.end());
  const uint64_t every = matcher.AllWords();
  for (const auto& [start, dirRecord] : all) {
    const auto part = std::upper_bound(parts.begin(), parts.end(), static_cast<size_t>(start),
                                       [](size_t a, const MachinePart& p) { return a < p.start; });
    if (part == parts.begin()) continue;
    const uint32_t machine = (part - 1)->machine;
    if (!machineWanted(machine)) continue;
    const std::string_view directory = DirectoryAt(files, dirRecord);
    const uint64_t inFolder = matcher.WordsIn(FolderText(directory));
    if (inFolder == 0) continue;
    const uint64_t need = every & ~inFolder;
    size_t pos = start;
    NameRecord record;
    // The run's records: up to the next record that begins a run, or the part's last.
    for (bool first = true; ParseNameRecord(files.names, files.namesSize, &pos, &record); first = false) {
      if (!first && record.dirOffset != 0) break;
      const std::string_view name(record.name, record.nameLength);
      if ((need == 0 || matcher.HoldsAll(name, need)) && !matcher.Matches(name))
        hit({machine, name, record.size, directory, true});
      if (record.isLast) break;
    }
  }
}

}  // namespace mvsearch
