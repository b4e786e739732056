#include "tools/search/mvcategoryscan.h"

#include <algorithm>
#include <cstring>
#include <thread>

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

constexpr size_t kChunk = 4u << 20;  // bytes of the name file per scanning task

// Every place where word occurs in names[begin, end) (windows starting there).
void Candidates(const CategoryBytes& files, size_t begin, size_t end, const std::string& word, std::vector<size_t>& out) {
  for (size_t at = begin;;) {
    at = FindAsciiCaseless(files.names, files.namesSize, at, word);
    if (at >= end || at >= files.namesSize) return;
    out.push_back(at);
    ++at;
  }
}

std::vector<size_t> AllCandidates(const CategoryBytes& files, const std::string& word, unsigned threads) {
  const size_t tasks = std::max<size_t>(1, (files.namesSize + kChunk - 1) / kChunk);
  const size_t workers = std::min<size_t>(std::max(1u, threads), tasks);
  std::vector<std::vector<size_t>> found(tasks);
  if (workers <= 1) {
    Candidates(files, 0, files.namesSize, word, found[0]);
    return std::move(found[0]);
  }
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t t; (t = next.fetch_add(1)) < tasks;)
      Candidates(files, t * kChunk, std::min(files.namesSize, (t + 1) * kChunk), word, found[t]);
  };
  std::vector<std::thread> pool;
  for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  std::vector<size_t> all;
  for (const auto& f : found) all.insert(all.end(), f.begin(), f.end());
  return all;
}

// Appends, in file order, where a character that MakesAscii begins in the name file. Most names are
// ASCII: eight bytes at a time are passed over while none has its high bit set.
void AsciiMakerPositions(const CategoryBytes& files, size_t begin, size_t end, std::vector<uint32_t>& out) {
  const uint8_t* bytes = files.names;
  const size_t size = files.namesSize;
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  for (size_t i = begin; i < end;) {
    if (end - i >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t length = mvtool::Utf8SequenceLength(text, i, &cp);
    if (length != 0 && MakesAscii(cp) && i <= UINT32_MAX) out.push_back(static_cast<uint32_t>(i));
    i += length == 0 ? 1 : length;
  }
}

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

const std::vector<uint32_t>& MvRunIndex::AsciiMakers(const CategoryBytes& files, unsigned threads) const {
  std::call_once(makersOnce_, [&] {
    const size_t tasks = std::max<size_t>(1, (files.namesSize + kChunk - 1) / kChunk);
    const size_t workers = std::min<size_t>(std::max(1u, threads), tasks);
    std::vector<std::vector<uint32_t>> found(tasks);
    std::atomic<size_t> next{0};
    const auto work = [&] {
      for (size_t t; (t = next.fetch_add(1)) < tasks;)
        AsciiMakerPositions(files, t * kChunk, std::min(files.namesSize, (t + 1) * kChunk), found[t]);
    };
    std::vector<std::thread> pool;
    for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    for (const auto& f : found) makers_.insert(makers_.end(), f.begin(), f.end());
  });
  return makers_;
}

void ScanCategory(const CategoryBytes& files, const std::vector<MachinePart>& parts, const MvRunIndex& runs,
                  WordMatcher& matcher, const std::function<bool(uint32_t)>& machineWanted,
                  const std::function<void(const CategoryHit&)>& hit, unsigned threads) {
  if (files.names == nullptr || parts.empty()) return;
  const std::string& anchor = matcher.Anchor();
  if (anchor.empty()) return ScanEveryRecord(files, parts, matcher, machineWanted, hit);

  runs.Build(files);
  const std::vector<uint32_t>& starts = runs.Starts();
  std::vector<size_t> candidates = AllCandidates(files, anchor, threads);
  // Names whose bytes lack the word but whose fold may hold it (İstanbul for istanbul) are read
  // from where such a character stands.
  const size_t anchored = candidates.size();
  for (const uint32_t at : runs.AsciiMakers(files, threads)) candidates.push_back(at);
  std::inplace_merge(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(anchored), candidates.end());

  // Where the walk stands: the next record start known inside the current run.
  size_t run = SIZE_MAX;  // index into starts, SIZE_MAX before the first run
  size_t cursor = 0;
  size_t partIndex = SIZE_MAX;
  std::string_view directory;
  size_t consumed = 0;  // candidates before this lie in a record already read
  for (const size_t at : candidates) {
    if (at < consumed) continue;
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
    if (const std::vector<uint32_t>& records = runs.Records(); !records.empty()) {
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
        if (!ParseNameRecord(files.names, files.namesSize, &cursor, &record)) break;
        if (at < cursor) {
          found = true;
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
    if (!machineWanted(parts[p].machine)) continue;
    const std::string_view name(record.name, record.nameLength);
    if (matcher.Matches(name)) hit({parts[p].machine, name, record.size, directory});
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
