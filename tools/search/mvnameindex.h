#pragma once
// The in-memory index of the mapped category databases: for each category, trigram posting lists
// (mvtrigrams.h) over every file name and every folder text, folded as the matcher folds them
// (mvcasefold.h), so that a search reads only the names and folders that may hold its words and
// the matcher (WordMatcher) decides on those. Its hits are the scan's (mvcategoryscan.h), in the
// scan's order: name hits in file order, then folder hits in the order of the runs.
//
// A category is indexed only when its files are laid out as the compile writes them: the machines'
// parts follow one another without gap or overlap to the end of the name file, every record parses,
// every run the dir file names starts at a record that begins a run (the part's first or one with
// a directory offset) and every such record has one, with the same directory for the record walk
// and the runs. Any other category (damaged bytes) is left to the scan, whose hits on such bytes
// depend on how it walks them.
//
// The index holds positions, never pointers into the mappings, so the same index serves a later
// mapping of the same files.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/mvrecords.h"
#include "tools/search/mvcategoryscan.h"
#include "tools/search/mvtrigrams.h"

namespace mvsearch {

// The words of a query as the index looks for them: folded; a word of fewer than 3 bytes folded
// gives no trigram and is left to the matcher.
struct IndexQuery {
  explicit IndexQuery(const std::vector<std::string>& words);
  // Whether some word has trigrams; without one the scan serves the query.
  bool Narrows() const { return !nameTrigrams.empty(); }
  std::vector<uint32_t> nameTrigrams;               // of every word with trigrams: a name holds them all
  std::vector<std::vector<uint32_t>> wordTrigrams;  // each such word's own
  bool everyWordNarrows = false;
  size_t longest = 0;  // the word of wordTrigrams with the most trigrams
};

class MvCategoryIndex {
 public:
  // The documents and runs of one category, or null when its files are not laid out as the
  // compile writes them or stopped() said so. Reads runs' dir file (MvRunIndex::Build).
  static std::unique_ptr<MvCategoryIndex> Lay(const CategoryBytes& files, const std::vector<MachinePart>& parts,
                                              const MvRunIndex& runs, const std::function<bool()>& stopped);
  uint32_t Names() const { return static_cast<uint32_t>(docs_.size()); }
  // The posting lists of names [first, end) and of every folder text, from any thread; empty
  // (and to be dropped) once stopped() says so.
  TrigramPostings NamePostings(const CategoryBytes& files, uint32_t first, uint32_t end,
                               const std::function<bool()>& stopped) const;
  TrigramPostings FolderPostings(const CategoryBytes& files, const std::function<bool()>& stopped) const;
  // The lists of every name, in order, and of the folders.
  void SetPostings(TrigramPostings names, TrigramPostings folders);

  // The scan's hits (ScanCategory, then with folders ScanFolders) for a query that Narrows.
  void Search(const CategoryBytes& files, const IndexQuery& query, WordMatcher& matcher, bool folders,
              const std::function<bool(uint32_t machine)>& machineWanted,
              const std::function<void(const CategoryHit&)>& hit) const;
  size_t Bytes() const;

 private:
  struct Run {
    uint32_t start;      // its first record in the name file
    uint32_t firstName;  // its first document
    uint32_t machine;
    uint32_t dirRecord;
  };
  size_t RunOf(uint32_t document, size_t from) const;
  uint32_t RunEnd(size_t run) const;

  std::vector<uint32_t> docs_;  // where each name record starts
  std::vector<Run> runs_;
  TrigramPostings names_;
  TrigramPostings folders_;  // documents: the runs
};

// Every category's index, built on a few threads from one snapshot of the mapped files.
class MvSearchIndex {
 public:
  struct Source {
    CategoryBytes files;
    const std::vector<MachinePart>* parts;
    const MvRunIndex* runs;
  };
  // Null when stopped() said so before it was done (asked every few thousand names).
  static std::shared_ptr<const MvSearchIndex> Build(const Source (&sources)[SC_COUNT], unsigned threads,
                                                    const std::function<bool()>& stopped);
  // Null for a category left to the scan.
  const MvCategoryIndex* Of(int category) const { return categories_[category].get(); }
  size_t Bytes() const;
  size_t NameFileBytes() const { return nameFileBytes_; }
  double BuildSeconds() const { return buildSeconds_; }
  uint32_t Names() const;

 private:
  std::unique_ptr<MvCategoryIndex> categories_[SC_COUNT];
  size_t nameFileBytes_ = 0;
  double buildSeconds_ = 0;
};

}  // namespace mvsearch
