/*
 * Builds and searches a trigram index over the categories' name and folder records. Each category
 * is first laid out: its name records become numbered documents and its directory runs are tied to
 * ranges of those numbers, with a layout that disagrees with the files refused. The names are then
 * turned into postings in pieces on several threads, joined in order and sealed. A search takes
 * candidates from the postings and reads each one's record from the files again, so the postings
 * only narrow the work and the matcher decides. Document numbers tie all of this together: a
 * position in docs_ for names, a position in runs_ for folders.
 */
#include "tools/search/mvnameindex.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "apps/mvapmaint/mvcategoryfiles.h"
#include "netutils/mvindexfiles.h"
#include "tools/search/mvcasefold.h"

namespace mvsearch {
namespace {

// Names per building task: the unit of the build's threads.
constexpr uint32_t kNamesPerTask = uint32_t{1} << 20;
// How often a building task asks whether to stop.
constexpr uint32_t kStopEvery = 4096;

std::string_view DirectoryAt(const CategoryBytes& files, uint32_t dirRecord) {
  CategoryDirRecord dir;
  return ParseCategoryDirRecord(files.dirs, files.dirsSize, dirRecord, &dir) ? dir.path : std::string_view();
}

// Adds b's numbers to a (both increasing, none twice), keeping it so.
void Unite(std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  std::vector<uint32_t> both;
  both.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  a.swap(both);
}

}  // namespace

// A word of fewer than three folded bytes has no trigram, so it only clears everyWordNarrows and
// is left for the matcher to check. With "ab" and "report", everyWordNarrows is false and longest
// is 0, because "report" is the first entry of wordTrigrams although it is the second word.
IndexQuery::IndexQuery(const std::vector<std::string>& words) {
  size_t fewest = 0;
  everyWordNarrows = true;
  for (const std::string& word : words) {
    std::string folded = Folded(word);
    if (folded.empty()) continue;  // the matcher drops it too
    if (folded.size() < 3) {
      everyWordNarrows = false;
      continue;
    }
    std::vector<uint32_t> trigrams = TrigramsOf({folded});
    // The word with the most trigrams is chosen, the earlier one on a tie. Its index is taken
    // before the push_back below, so it counts only the words that have an entry.
    if (trigrams.size() > fewest) {
      fewest = trigrams.size();
      longest = wordTrigrams.size();
    }
    nameTrigrams.insert(nameTrigrams.end(), trigrams.begin(), trigrams.end());
    wordTrigrams.push_back(std::move(trigrams));
  }
  // Words can share trigrams, so the joined list is sorted and each trigram kept once.
  std::sort(nameTrigrams.begin(), nameTrigrams.end());
  nameTrigrams.erase(std::unique(nameTrigrams.begin(), nameTrigrams.end()), nameTrigrams.end());
  if (wordTrigrams.empty()) everyWordNarrows = false;
}

// Returns an empty index when there is nothing to find, and nullptr when stopped or when any check
// fails. Build then leaves that category without an index rather than with one whose runs and
// records differ.
std::unique_ptr<MvCategoryIndex> MvCategoryIndex::Lay(const CategoryBytes& files, const std::vector<MachinePart>& parts,
                                                      const MvRunIndex& runs, const std::function<bool()>& stopped) {
  auto index = std::make_unique<MvCategoryIndex>();
  if (files.names == nullptr || parts.empty()) return index;  // nothing to find, for the scan as well
  // Record positions are kept in 32 bits, so a larger name file can't be laid.
  if (files.namesSize > UINT32_MAX) return nullptr;
  runs.Build(files);
  const std::vector<uint32_t>& starts = runs.Starts();
  const std::vector<uint32_t>& dirRecords = runs.DirRecords();
  for (size_t p = 1; p < parts.size(); ++p)
    if (parts[p].start <= parts[p - 1].start) return nullptr;
  // The runs as the folder scan walks them: every part's first, then those the dir file names.
  std::vector<std::pair<uint32_t, uint32_t>> all;  // start, DirRecord
  for (const MachinePart& part : parts) {
    all.emplace_back(static_cast<uint32_t>(part.start), part.dirStart);
    // A run the dir file names at a part's first record must be the part's own.
    const auto named = std::lower_bound(starts.begin(), starts.end(), static_cast<uint32_t>(part.start));
    if (named != starts.end() && *named == part.start && dirRecords[static_cast<size_t>(named - starts.begin())] != part.dirStart)
      return nullptr;
  }
  // Runs before the first part are left out: no reader below visits them, and such an entry would
  // stay at next and fail the check against e.position.
  for (size_t r = 0; r < starts.size(); ++r)
    if (starts[r] >= parts.front().start) all.emplace_back(starts[r], dirRecords[r]);
  // A part's start is often named by the dir file too, and the stable sort puts the part's own
  // entry first so that unique keeps it. Parts at 16 and 400 with runs at 16, 120 and 400 give 16,
  // 120, 400.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  all.erase(std::unique(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            all.end());

  size_t next = 0;  // into all
  std::string_view directory;
  for (size_t p = 0; p < parts.size(); ++p) {
    const size_t end = p + 1 < parts.size() ? parts[p + 1].start : files.namesSize;
    MvCategoryPartReader reader(files.names, files.namesSize, files.dirs, files.dirsSize,
                                static_cast<uint32_t>(parts[p].start));
    CategoryNameEntry e;
    bool first = true;
    while (reader.Next(&e)) {
      // The record just read must end within its part, and the document numbers must fit 32 bits.
      if (reader.Position() > end || index->docs_.size() >= UINT32_MAX) return nullptr;
      if (index->docs_.size() % kStopEvery == 0 && stopped()) return nullptr;
      if (next < all.size() && all[next].first < e.position) return nullptr;  // a run named inside a record
      const bool named = next < all.size() && all[next].first == e.position;
      // A run must begin exactly where a part begins or where a record has a dirOffset other than
      // 0. Any other mix means that the dir file and the name file tell different stories.
      if (named != (first || e.record.dirOffset != 0)) return nullptr;
      if (named) {
        // docs_ doesn't hold this record yet, so its size is the record's own number and thus the
        // run's first name.
        index->runs_.push_back({all[next].first, static_cast<uint32_t>(index->docs_.size()), parts[p].machine,
                                all[next].second});
        directory = DirectoryAt(files, all[next].second);
        ++next;
      }
      if (e.directory != directory) return nullptr;  // the record walk and the runs disagree
      index->docs_.push_back(static_cast<uint32_t>(e.position));
      first = false;
    }
    // The part must be used up to its last byte, so that the next part starts right behind it.
    if (reader.Truncated() || reader.Position() != end) return nullptr;
  }
  // A run left over was named at a place where no record starts.
  if (next != all.size()) return nullptr;
  index->docs_.shrink_to_fit();
  index->runs_.shrink_to_fit();
  return index;
}

// Covers the documents from first up to, not including, end. A record that can't be parsed is
// added as an empty text, which keeps the builder's numbering in step with docs_. When stopped,
// the result is empty and Build drops the whole index.
TrigramPostings MvCategoryIndex::NamePostings(const CategoryBytes& files, uint32_t first, uint32_t end,
                                              const std::function<bool()>& stopped) const {
  TrigramPostings::Builder builder(first);
  std::string folded;
  for (uint32_t d = first; d < end; ++d) {
    if ((d - first) % kStopEvery == 0 && stopped()) return {};
    size_t pos = docs_[d];
    NameRecord record{};
    folded.clear();
    if (ParseNameRecord(files.names, files.namesSize, &pos, &record)) FoldText({record.name, record.nameLength}, folded);
    builder.Add(folded);
  }
  return builder.Finish();
}

// The documents here are runs, not names: number r stands for runs_[r], which is how Search reads
// the candidates.
TrigramPostings MvCategoryIndex::FolderPostings(const CategoryBytes& files, const std::function<bool()>& stopped) const {
  TrigramPostings::Builder builder(0);
  std::string folded;
  for (size_t r = 0; r < runs_.size(); ++r) {
    if (r % kStopEvery == 0 && stopped()) return {};
    folded.clear();
    FoldText(FolderText(DirectoryAt(files, runs_[r].dirRecord)), folded);
    builder.Add(folded);
  }
  return builder.Finish();
}

void MvCategoryIndex::SetPostings(TrigramPostings names, TrigramPostings folders) {
  names_ = std::move(names);
  folders_ = std::move(folders);
}

// Finds the last run that starts at or before the document, looking from run from on, which must
// not start after the document. With runs starting at 0, 5 and 9, document 7 gives run 1. Callers
// pass the previous result, since candidates come in increasing order.
size_t MvCategoryIndex::RunOf(uint32_t document, size_t from) const {
  const auto it = std::upper_bound(runs_.begin() + static_cast<std::ptrdiff_t>(from), runs_.end(), document,
                                   [](uint32_t d, const Run& r) { return d < r.firstName; });
  return static_cast<size_t>(it - runs_.begin()) - 1;
}

uint32_t MvCategoryIndex::RunEnd(size_t run) const {
  return run + 1 < runs_.size() ? runs_[run + 1].firstName : static_cast<uint32_t>(docs_.size());
}

// Works in two passes: names that hold every word, then, if folders is set, names that need their
// folder's words. The matcher has a scratch buffer, so threads searching at once each need their
// own.
void MvCategoryIndex::Search(const CategoryBytes& files, const IndexQuery& query, WordMatcher& matcher, bool folders,
                             const std::function<bool(uint32_t)>& machineWanted,
                             const std::function<void(const CategoryHit&)>& hit) const {
  if (docs_.empty()) return;
  const auto nameAt = [&](uint32_t d, NameRecord& record) {
    size_t pos = docs_[d];
    return ParseNameRecord(files.names, files.namesSize, &pos, &record);
  };
  std::vector<uint32_t> candidates;
  names_.Candidates(query.nameTrigrams, candidates);
  size_t run = 0;
  size_t directoryRun = SIZE_MAX;
  std::string_view directory;
  for (const uint32_t d : candidates) {
    run = RunOf(d, run);
    if (!machineWanted(runs_[run].machine)) continue;
    NameRecord record{};
    if (!nameAt(d, record)) continue;
    const std::string_view name(record.name, record.nameLength);
    // A name can have all the trigrams without having the words, and short words weren't looked up
    // at all, so the name itself is compared.
    if (!matcher.Matches(name)) continue;
    // The directory is read only once a name of the run matches, and then kept for the run's other
    // hits.
    if (directoryRun != run) {
      directory = DirectoryAt(files, runs_[run].dirRecord);
      directoryRun = run;
    }
    hit({runs_[run].machine, name, record.size, directory});
  }
  // The folder pass keeps the words as bits of a uint64_t, so it is skipped for more than 64
  // words.
  if (!folders || matcher.WordCount() == 0 || matcher.WordCount() > WordMatcher::kMaxMaskedWords) return;

  // The runs whose folder may hold a word. With a word the index cannot look for, that word may
  // be the folder's and the others the name's: then the runs of the names that may hold the
  // longest word as well.
  std::vector<uint32_t> toRead, more;
  if (query.everyWordNarrows) {
    for (const std::vector<uint32_t>& trigrams : query.wordTrigrams) {
      more.clear();
      folders_.Candidates(trigrams, more);
      Unite(toRead, more);
    }
  } else {
    // One word is enough here: in a hit it stands either in the folder, found by the folder
    // postings, or in the name, found by the name postings. For "ab" and "report", a folder "ab"
    // with a name "report.txt" is reached through the name.
    const std::vector<uint32_t>& trigrams = query.wordTrigrams[query.longest];
    folders_.Candidates(trigrams, toRead);
    candidates.clear();
    names_.Candidates(trigrams, candidates);
    size_t at = 0;
    for (const uint32_t d : candidates) {
      at = RunOf(d, at);
      // Candidates of the same run follow each other, so comparing with the last entry keeps each
      // run once, as Unite requires.
      if (more.empty() || more.back() != at) more.push_back(static_cast<uint32_t>(at));
    }
    Unite(toRead, more);
  }
  const uint64_t every = matcher.AllWords();
  for (const uint32_t r : toRead) {
    const Run& found = runs_[r];
    if (!machineWanted(found.machine)) continue;
    directory = DirectoryAt(files, found.dirRecord);
    const uint64_t inFolder = matcher.WordsIn(FolderText(directory));
    // Without a word in the folder, a name would need every word itself, and the first pass has
    // reported those.
    if (inFolder == 0) continue;
    // The words the name still has to hold. With three words and the first in the folder, 111
    // without 001 leaves 110; with all in the folder, need is 0 and every name of the run
    // qualifies.
    const uint64_t need = every & ~inFolder;
    for (uint32_t d = found.firstName; d < RunEnd(r); ++d) {
      NameRecord record{};
      if (!nameAt(d, record)) break;
      const std::string_view name(record.name, record.nameLength);
      // Names that hold every word alone were hits of the first pass, so leaving them out here
      // prevents reporting them twice.
      if ((need == 0 || matcher.HoldsAll(name, need)) && !matcher.Matches(name))
        hit({found.machine, name, record.size, directory, true});
    }
  }
}

size_t MvCategoryIndex::Bytes() const {
  return sizeof *this + docs_.capacity() * sizeof(uint32_t) + runs_.capacity() * sizeof(Run) + names_.Bytes() +
         folders_.Bytes();
}

// Returns nullptr when stopped. The stopped function is called from several threads at once and
// must stay true once it is true: a task that stops early leaves partial results, and only the
// check after the join throws them away.
std::shared_ptr<const MvSearchIndex> MvSearchIndex::Build(const Source (&sources)[SC_COUNT], unsigned threads,
                                                          const std::function<bool()>& stopped) {
  const auto began = std::chrono::steady_clock::now();
  auto index = std::make_shared<MvSearchIndex>();
  // Tasks taken by every thread in turn; a task may add more (the postings of a laid category).
  std::mutex mutex;
  std::vector<std::function<void()>> tasks;
  size_t taken = 0, running = 0;
  std::condition_variable changed;
  struct Pieces {
    std::vector<TrigramPostings> names;
    TrigramPostings folders;
  };
  Pieces pieces[SC_COUNT];
  for (int c = 0; c < SC_COUNT; ++c) {
    index->nameFileBytes_ += sources[c].files.namesSize;
    tasks.push_back([&, c] {
      std::unique_ptr<MvCategoryIndex> laid = MvCategoryIndex::Lay(sources[c].files, *sources[c].parts, *sources[c].runs, stopped);
      if (!laid) return;
      const MvCategoryIndex* category = laid.get();
      const uint32_t names = category->Names();
      std::lock_guard lock(mutex);
      index->categories_[c] = std::move(laid);
      // The slots are made under the lock before their tasks exist, so each task can write its own
      // slot without locking. 2,500,000 names give three pieces, the last with 402,848 names.
      pieces[c].names.resize((names + kNamesPerTask - 1) / kNamesPerTask);
      for (uint32_t first = 0; first < names; first += kNamesPerTask) {
        const uint32_t end = std::min(names, first + kNamesPerTask);
        tasks.push_back([&, c, category, first, end] {
          pieces[c].names[first / kNamesPerTask] = category->NamePostings(sources[c].files, first, end, stopped);
        });
      }
      tasks.push_back([&, c, category] { pieces[c].folders = category->FolderPostings(sources[c].files, stopped); });
      changed.notify_all();
    });
  }
  const auto work = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      // An empty queue isn't the end while a task runs, since laying a category adds more tasks.
      // Threads leave only when nothing is waiting and nothing is running.
      changed.wait(lock, [&] { return taken < tasks.size() || running == 0; });
      if (taken == tasks.size()) break;
      // The task is copied out, because another thread's push_back may move the vector's elements
      // while it runs.
      std::function<void()> task = tasks[taken++];
      ++running;
      lock.unlock();
      task();
      lock.lock();
      --running;
      changed.notify_all();
    }
  };
  std::vector<std::thread> helpers;
  // The calling thread works too, so threads of 0 or 1 starts no helper.
  for (unsigned t = 1; t < std::max(1u, threads); ++t)
    helpers.emplace_back([&] {
      // The build gives way to the searches.
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
      work();
    });
  work();
  for (std::thread& t : helpers) t.join();
  helpers.clear();
  if (stopped()) return nullptr;
  // Each category's pieces made one, its table of trigrams sealed, on the same threads.
  std::atomic<int> nextCategory{0};
  const auto seal = [&] {
    // The counter hands each category to one thread, so sealing needs no lock.
    for (int c; (c = nextCategory.fetch_add(1)) < SC_COUNT;) {
      if (!index->categories_[c]) continue;
      TrigramPostings names;
      // Pieces are joined in slot order, which is the order of their document numbers.
      for (TrigramPostings& piece : pieces[c].names) names.Append(std::move(piece));
      names.Seal();
      pieces[c].folders.Seal();
      index->categories_[c]->SetPostings(std::move(names), std::move(pieces[c].folders));
    }
  };
  for (unsigned t = 1; t < std::max(1u, threads); ++t)
    helpers.emplace_back([&] {
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
      seal();
    });
  seal();
  for (std::thread& t : helpers) t.join();
  index->buildSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return index;
}

// Categories that couldn't be laid are null and count for nothing, here and in Names.
size_t MvSearchIndex::Bytes() const {
  size_t bytes = sizeof *this;
  for (const auto& c : categories_)
    if (c) bytes += c->Bytes();
  return bytes;
}

uint32_t MvSearchIndex::Names() const {
  uint32_t names = 0;
  for (const auto& c : categories_)
    if (c) names += c->Names();
  return names;
}

}  // namespace mvsearch
