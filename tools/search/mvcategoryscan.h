#pragma once
// The search of one category's two files (apps/mvapmaint/mvcategoryfiles.h) for the names that hold
// every word of a query.
//
// With an ASCII word among the words, the name file is scanned in one pass for the longest such
// word and for the characters whose fold may make it (mvcasefold.h: MvCandidateFinder), and only
// the records where one occurs are read: each is found from the nearest directory run before it
// (the dir file names every run's first record). A large file is split at run starts into
// stretches that several threads scan. Without an ASCII word, every record of every machine's part
// is read and its folded name compared. Both read only inside the mapped files.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mvsearch {

// The words of a query, folded, and the ASCII word that picks the candidates.
class WordMatcher {
 public:
  explicit WordMatcher(const std::vector<std::string>& words);
  // The longest ASCII word (empty when every word has letters outside ASCII).
  const std::string& Anchor() const { return anchor_; }
  // True when the name holds every word. Not thread-safe (a scratch buffer).
  bool Matches(std::string_view name);
  // The words, one bit each (ASCII words first), for matching a name and its folder together; at
  // most kMaxMaskedWords of them.
  static constexpr size_t kMaxMaskedWords = 64;
  size_t WordCount() const { return ascii_.size() + other_.size(); }
  uint64_t AllWords() const { return WordCount() >= 64 ? ~uint64_t{0} : (uint64_t{1} << WordCount()) - 1; }
  // The words the text holds.
  uint64_t WordsIn(std::string_view text);
  // True when the text holds every word of need.
  bool HoldsAll(std::string_view text, uint64_t need);

 private:
  std::vector<std::string> ascii_;
  std::vector<std::string> other_;
  std::string anchor_;
  std::string scratch_;
};

struct CategoryBytes {
  const uint8_t* names = nullptr;
  size_t namesSize = 0;
  const uint8_t* dirs = nullptr;
  size_t dirsSize = 0;
};

// Where one machine's part of the category starts, and the machine's record number.
struct MachinePart {
  size_t start;
  uint32_t machine;
  uint32_t dirStart;
};

// One record whose name holds every word (or, found by its folder, whose folder and name hold them
// together).
struct CategoryHit {
  uint32_t machine;
  std::string_view name;
  uint32_t size;
  std::string_view directory;  // empty when its run's record cannot be read
  bool byFolder = false;
};

// The directory runs of a category, read from its dir file once and then shared by every search.
class MvRunIndex {
 public:
  // Reads the dir file on the first call (thread-safe).
  void Build(const CategoryBytes& files) const;
  // Position of the first name record of run r, and of its DirRecord.
  const std::vector<uint32_t>& Starts() const { return starts_; }
  const std::vector<uint32_t>& DirRecords() const { return dirRecords_; }

  // Also keeps where every record of the parts starts (4 bytes a record), so that a candidate's
  // record is found without reading the records before it. Once per index (thread-safe); for a
  // process that searches the same databases many times.
  void BuildRecords(const CategoryBytes& files, const std::vector<MachinePart>& parts) const;
  const std::vector<uint32_t>& Records() const { return records_; }

 private:
  mutable std::once_flag once_;
  mutable std::once_flag recordsOnce_;
  mutable std::vector<uint32_t> records_;     // increasing
  mutable std::vector<uint32_t> starts_;      // increasing
  mutable std::vector<uint32_t> dirRecords_;
};

// The part of a directory path that folder words are looked for in: a share path without its
// "\\MACHINE\" (share and folders), an FTP server path whole.
std::string_view FolderText(std::string_view directory);

// Calls hit() for every record of the machines' parts (sorted by start) whose name holds every
// word, in file order (on the calling thread); machineWanted filters by record number and may be
// called from several threads at once. threads: most threads for the scan. dropRead: a scan on
// several threads lets the name file's pages go from the process's page table once their hits
// are made (for a process that searches once; the bytes stay readable, mapped in again when read).
// Only for names mapped shared from a file: private memory would lose its bytes.
void ScanCategory(const CategoryBytes& files, const std::vector<MachinePart>& parts, const MvRunIndex& runs,
                  WordMatcher& matcher, const std::function<bool(uint32_t machine)>& machineWanted,
                  const std::function<void(const CategoryHit&)>& hit, unsigned threads, bool dropRead = false);

// Calls hit() for every record whose folder text holds some of the words and whose name holds the
// rest, but not all of them (those ScanCategory finds); in the order of the runs.
void ScanFolders(const CategoryBytes& files, const std::vector<MachinePart>& parts, const MvRunIndex& runs,
                 WordMatcher& matcher, const std::function<bool(uint32_t machine)>& machineWanted,
                 const std::function<void(const CategoryHit&)>& hit);

}  // namespace mvsearch
