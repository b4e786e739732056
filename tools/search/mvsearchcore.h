#pragma once
// Searching the category databases as a search front end does: through the shared mappings (read-only;
// only the search monitor's slots are mapped writable) that a running console publishes under $MV_SHARED_NAMES_DIR ("Global\\MV35_MoravelControl" and the
// others, see platform/shared_mapping.h), never through the data files themselves.
//
//   mvsearch::MvSearchCore core;
//   std::string why;
//   if (core.Open(&why) != mvsearch::SearchStatus::kOk) { ... why names the file and the reason ... }
//   mvsearch::SearchQuery query;
//   query.words = mvsearch::SplitWords("holiday 2001");
//   mvsearch::SearchResult result = core.Search(query);   // kDisabled while searching is disabled
//   core.RecordSearch("10.0.0.7", mvsearch::DescribeQuery(query));  // the console's search monitor
//
// A hit is a file whose name contains every word, compared case-blind and UTF-8 aware (see
// mvcasefold.h); with folders too, also one whose folder path and name hold the words together. Its path is "\\MACHINE\share\dir\name" for a machine crawled through its shares,
// and "ftp://<IpAddress>/dir/name" for an FTP site (its directories are server paths from "/").
//
// While searching is disabled (a maintenance run is rewriting the databases, or the console has
// stopped) Search answers kDisabled and lets the databases' views go. The first Search after
// searching is enabled again maps them anew, and so does a Search that finds the search machine
// database replaced or rewritten (its inode, size or modification time changed) since it was
// mapped, so a maintenance run's new files are seen.
//
// Thread contract: Open once, before the object is shared. Then Search, SearchingEnabled,
// DataDirectory and RecordSearch may be called from any number of threads at once: a search works
// on its own snapshot of the mapped databases (a shared pointer taken under a lock held only for
// the copy) and never waits for another search; a new snapshot is mapped outside any lock. Hits
// are copies, valid after re-mapping.
//
// With the name index (mvnameindex.h), a thread of the core maps each new snapshot (after a
// maintenance run, once searching is enabled again) and builds its index in the background;
// searches go on meanwhile and scan that snapshot until its index is ready, then read only the
// names the index names. The hits are the same either way. A build stops as soon as its
// snapshot's files are no longer the published ones or the core goes.
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/shared_mapping.h"
#include "store/mvrecords.h"

namespace mvsearch {

enum class SearchStatus {
  kOk,
  kNotPublished,  // no console publishes the control block: nothing to search
  kDisabled,      // the control block says searching is disabled
  kBadFile,       // a published database cannot be mapped or is malformed
};

// The category's name on command lines and in web forms: music, picture, movie, files, doc, other.
const char* CategoryName(SearchCategory category);
// False for a name that is none of them (compared case-blind).
bool ParseCategory(std::string_view name, SearchCategory* out);

// The blank-separated words of text (blank, tab, line breaks); empty words are dropped.
std::vector<std::string> SplitWords(std::string_view text);

enum class SortOrder {
  kDatabase,  // category order, then database order, then file order
  kName,      // name case-blind, then path
  kSize,      // largest first, then path
  kMachine,   // machine name case-blind, then path
};
// Sorted hits are kept for the first pages only: past this many, none are returned.
constexpr size_t kMaxSortedHits = 100000;

struct SearchQuery {
  std::vector<std::string> words;  // every one must occur in the name; at least one is needed
  int category = -1;               // a SearchCategory, or -1 for all six
  std::string machine;             // MachineName or exception name, case-blind; empty for all
  size_t offset = 0;               // hits passed over before the first one returned (paging)
  size_t limit = 0;                // most hits returned; 0 for no limit
  // Folders too: a file also matches when its folder path (share and folders, or the FTP server
  // path) holds some of the words and its name the others. Those hits follow the name hits of
  // their category.
  bool folders = false;
  std::string within;              // only files whose path begins with this text (a hit's folder)
  bool onlineOnly = false;         // only machines the ping service found online
  SortOrder sort = SortOrder::kDatabase;
  // Most threads a one-shot search scans a large file with (0: up to twelve); a core made for
  // many searches side by side scans each on its calling thread alone.
  unsigned threads = 0;
  // The caller searches once and then ends: a scan on several threads lets the pages of the name
  // files go from the process's page table as it goes, so that little is left to unmap at the end.
  bool oneShot = false;
};

struct SearchHit {
  std::string path;           // full path of the file, see above
  std::string name;           // the file's name alone
  uint32_t size = 0;          // low 32 bits of the file's size
  SearchCategory category = SC_OTHER;
  bool ftp = false;           // on an FTP site (path "ftp://..."), else on a share ("\\...")
  std::string machineName;
  std::string ipAddress;
  std::string exceptionName;  // empty when the machine has none
  bool online = false;        // the ping service's last answer for the machine
  size_t nameAt = 0;          // where the name begins in path (the folder is path[0, nameAt))
  bool byFolder = false;      // found by its folder (folders too)
};

struct SearchResult {
  SearchStatus status = SearchStatus::kOk;
  std::string error;            // status != kOk: which shared name or file, and why
  std::vector<SearchHit> hits;  // category order, then database order, then file order
  size_t total = 0;             // every hit of the query, also those passed over or past the limit
  bool limited = false;         // total > offset + hits.size()
  bool sortCut = false;         // sorted, and the page lies past kMaxSortedHits
};

// The text recorded in the search monitor for a query: "q=<words>", then "&cat=<category>" and
// "&host=<machine>" when given (the console shows '&' as a blank).
std::string DescribeQuery(const SearchQuery& query);

class MvSearchIndex;

// The name index of the snapshot being searched.
struct NameIndexFigures {
  bool ready = false;         // built (the figures below are its)
  uint32_t names = 0;         // names indexed
  int categories = 0;         // categories indexed (the others are scanned)
  size_t bytes = 0;           // memory it holds
  size_t nameFileBytes = 0;   // the size of the category name files it was built from
  double buildSeconds = 0;
};

class MvSearchCore {
 public:
  // indexRecords: keep, per mapped database, where each name record starts (about 4 bytes a name,
  // made by the first search of a category), so that later searches read only the records where
  // a word occurs. For a process that serves many searches side by side: each of its searches
  // then scans on its calling thread alone. A one-shot search does without the index and spreads
  // its scan of a large file over several threads (SearchQuery::threads).
  //
  // nameIndex: build the name index of every snapshot in the background (see above). For a
  // process that serves many searches; it implies nothing about indexRecords.
  explicit MvSearchCore(bool indexRecords = false, bool nameIndex = false);
  ~MvSearchCore();
  MvSearchCore(const MvSearchCore&) = delete;
  MvSearchCore& operator=(const MvSearchCore&) = delete;

  // Maps the control block and the search monitor slots by their shared names, and the databases
  // while searching is enabled. kOk also while searching is disabled (Search then says so);
  // kNotPublished when no console publishes the control block; kBadFile when a published file
  // cannot be used. error names the shared name and the reason.
  SearchStatus Open(std::string* error);
  bool SearchingEnabled() const;
  // The data directory the console writes into the control block.
  std::string DataDirectory() const;

  SearchResult Search(const SearchQuery& query) const;
  // The same, each hit handed to each() in that order instead of kept in result.hits (which stays
  // empty): a caller that writes hits out as they come keeps none of them.
  SearchResult Search(const SearchQuery& query, const std::function<void(const SearchHit&)>& each) const;

  // Records one search in a free slot of the search monitor that the console watches (0..127),
  // following the front end's hand-over: origin and request are written while the slot's in-use
  // byte is 0, then the byte is set (release). Texts are cut to their fields (whole UTF-8
  // characters). False when no slot is free (the search is served anyway) or none is mapped. A
  // console that started again since (and made its slot file anew) is found by the file's identity,
  // and its new slots are mapped.
  bool RecordSearch(std::string_view origin, std::string_view request);

  static constexpr uint32_t kWatchedSlots = 128;

  // The name index of the current snapshot, waiting up to waitMs for it to be ready (for tests
  // and benchmarks).
  NameIndexFigures NameIndex(int waitMs = 0) const;

 private:
  struct Databases;
  struct Monitor;
  // The current snapshot, mapped anew when needed; null (status and error set) when none.
  std::shared_ptr<const Databases> Snapshot(SearchResult& result) const;
  // The slots of the console that publishes them now, mapped anew when the file changed; or null.
  std::shared_ptr<Monitor> CurrentMonitor();
  // The index thread: maps each new snapshot and builds its name index.
  void BuildIndexes();
  void InstallIndex(const std::shared_ptr<const Databases>& snapshot, const std::shared_ptr<const MvSearchIndex>& index) const;
  bool StillPublished(const Databases& snapshot) const;

  const bool indexRecords_;
  const bool nameIndex_;
  mvplat::SharedMapping control_;
  mutable std::mutex snapshotMutex_;  // guards only the copy and the exchange of the two below
  mutable std::shared_ptr<const Databases> databases_;
  std::shared_ptr<Monitor> monitor_;
  std::atomic<bool> slotTaken_[kWatchedSlots] = {};  // slots this process is filling right now
  mutable std::mutex indexMutex_;
  mutable std::condition_variable indexWake_;  // the index thread's pause, and an index installed
  std::atomic<bool> stopping_{false};
  std::thread indexThread_;
};

}  // namespace mvsearch
