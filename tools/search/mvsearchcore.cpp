#include "tools/search/mvsearchcore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "apps/mvapmaint/mvcategoryfiles.h"
#include "apps/mvshareddata.h"
#include "platform/file_handle.h"
#include "platform/text.h"
#include "store/mvcategories.h"
#include "store/mvfilenames.h"
#include "tools/search/mvcasefold.h"
#include "tools/search/mvcategoryscan.h"
#include "tools/search/mvnameindex.h"

namespace mvsearch {
namespace {

// Slots the console's search monitor looks at; an entry in a later slot would never be shown.

std::string FieldText(const char* field, size_t size) { return std::string(field, mvplat::FieldLength(field, size)); }

// Whether a shared name is published at all (a link exists under it).
bool NamePublished(const char* sharedName) {
  const std::string link = mvplat::SharedNamePath(sharedName);
  struct stat st {};
  return !link.empty() && lstat(link.c_str(), &st) == 0;
}

// Maps a published name; a name that is not published leaves the mapping closed and is no error
// (an empty database is not published). False, with why, when it is published but unusable.
bool MapIfPublished(mvplat::SharedMapping& mapping, const char* sharedName, std::string* error) {
  if (mapping.OpenByNameReadOnly(sharedName)) return true;
  if (!NamePublished(sharedName)) return true;
  *error = mvplat::SharedNamePath(sharedName) + ": cannot map the published file: " + std::strerror(errno);
  return false;
}

// text cut to at most max bytes, never inside a UTF-8 character.
std::string_view CutUtf8(std::string_view text, size_t max) {
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  if (text.size() <= max) return text;
  size_t cut = max;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

void WriteTextField(char* field, size_t size, std::string_view text) {
  const std::string_view cut = CutUtf8(text, size - 1);
  std::memcpy(field, cut.data(), cut.size());
  std::memset(field + cut.size(), 0, size - cut.size());
}

std::string_view FieldView(const char* field, size_t size) { return {field, mvplat::FieldLength(field, size)}; }

void AssignHitPath(std::string& path, std::string_view directory, std::string_view name,
                   const SearchMachineRecord& machine) {
  path.clear();
  if (!directory.empty() && directory[0] == '/') {  // an FTP site's server path
    path = "ftp://";
    path.append(FieldView(machine.IpAddress, sizeof machine.IpAddress));
  }
  path.append(directory);
  path.append(name);
}

std::string HitPath(std::string_view directory, std::string_view name, const SearchMachineRecord& machine) {
  std::string path;
  AssignHitPath(path, directory, name, machine);
  return path;
}

}  // namespace

const char* CategoryName(SearchCategory category) {
  const char* name = CategoryNameOf(category);
  return name != nullptr ? name : kCategories[SC_OTHER].name;
}

bool ParseCategory(std::string_view name, SearchCategory* out) {
  const MvCategory* category = FindCategory(Folded(name));
  if (category != nullptr) *out = category->id;
  return category != nullptr;
}

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = text.find_first_not_of(" \t\r\n", i);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
    words.emplace_back(text.substr(start, end - start));
    i = end;
  }
  return words;
}

std::string DescribeQuery(const SearchQuery& query) {
  std::string text = "q=";
  for (size_t i = 0; i < query.words.size(); ++i) text += (i > 0 ? " " : "") + query.words[i];
  if (query.category >= 0) text += std::string("&cat=") + CategoryName(static_cast<SearchCategory>(query.category));
  if (!query.machine.empty()) text += "&host=" + query.machine;
  return text;
}

namespace {

// The identity of the file behind a shared name: a maintenance run that rewrites the search
// machine database changes at least one of these.
struct FileIdentity {
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileIdentity& o) const {
    return inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileIdentity PublishedIdentity(const char* sharedName) {
  FileIdentity id;
  const std::string link = mvplat::SharedNamePath(sharedName);
  struct stat st {};
  if (!link.empty() && stat(link.c_str(), &st) == 0) id = {st.st_ino, st.st_size, st.st_mtim};
  return id;
}

}  // namespace

struct MvSearchCore::Databases {
  mvplat::SharedMapping machines;
  mvplat::SharedMapping categories[kCategoryFileCount];
  FileIdentity machinesIdentity;
  // The category files as mapped (the same before and after mapping, else unknown), and their
  // name index once built: kept for a new snapshot of the same files and parts (the ping
  // service's writes to the machine database make a new snapshot, not new names).
  FileIdentity categoryIdentity[kCategoryFileCount];
  bool categoriesKnown = false;
  mutable std::atomic<std::shared_ptr<const MvSearchIndex>> index;
  // Per category: the machines' parts by position, and the directory runs (read on first use).
  std::vector<MachinePart> parts[SC_COUNT];
  MvRunIndex runs[SC_COUNT];

  void FindParts() {
    for (int c = 0; c < SC_COUNT; ++c) {
      const size_t size = Size(2 * c);
      for (uint32_t n = 0; n < MachineCount(); ++n) {
        const SearchMachineRecord& m = Machine(n);
        if (m.NameStart[c] != NoOffset && m.NameStart[c] < size) parts[c].push_back({m.NameStart[c], n, m.DirStart[c]});
      }
      std::stable_sort(parts[c].begin(), parts[c].end(),
                       [](const MachinePart& a, const MachinePart& b) { return a.start < b.start; });
    }
  }
  CategoryBytes Files(int c) const { return {Bytes(2 * c), Size(2 * c), Bytes(2 * c + 1), Size(2 * c + 1)}; }
  bool SameNames(const Databases& o) const {
    if (!categoriesKnown || !o.categoriesKnown) return false;
    for (int n = 0; n < kCategoryFileCount; ++n)
      if (!(categoryIdentity[n] == o.categoryIdentity[n]) || Size(n) != o.Size(n)) return false;
    for (int c = 0; c < SC_COUNT; ++c)
      if (!std::equal(parts[c].begin(), parts[c].end(), o.parts[c].begin(), o.parts[c].end(),
                      [](const MachinePart& a, const MachinePart& b) {
                        return a.start == b.start && a.machine == b.machine && a.dirStart == b.dirStart;
                      }))
        return false;
    return true;
  }

  uint32_t MachineCount() const { return static_cast<uint32_t>(machines.Size() / kSearchMachineRecordSize); }
  const SearchMachineRecord& Machine(uint32_t n) const {
    return *reinterpret_cast<const SearchMachineRecord*>(static_cast<const uint8_t*>(machines.View()) +
                                                         static_cast<size_t>(n) * kSearchMachineRecordSize);
  }
  const uint8_t* Bytes(int file) const { return static_cast<const uint8_t*>(categories[file].View()); }
  size_t Size(int file) const { return categories[file].Size(); }
};

struct MvSearchCore::Monitor {
  mvplat::SharedMapping mapping;
  ino_t inode = 0;
};

namespace {

bool ControlSaysEnabled(const mvplat::SharedMapping& control) {
  return control.IsOpen() && LoadSearchingEnabled(*static_cast<ControlBlock*>(control.View()));
}

bool MachineWanted(const SearchMachineRecord& machine, const std::string& foldedFilter) {
  if (foldedFilter.empty()) return true;
  if (Folded(FieldText(machine.MachineName, sizeof machine.MachineName)) == foldedFilter) return true;
  return machine.HasException != 0 &&
         Folded(FieldText(machine.ExceptionName, sizeof machine.ExceptionName)) == foldedFilter;
}

}  // namespace

MvSearchCore::MvSearchCore(bool indexRecords, bool nameIndex) : indexRecords_(indexRecords), nameIndex_(nameIndex) {}

MvSearchCore::~MvSearchCore() {
  {
    std::lock_guard lock(indexMutex_);
    stopping_.store(true);
  }
  indexWake_.notify_all();
  if (indexThread_.joinable()) indexThread_.join();
}

SearchStatus MvSearchCore::Open(std::string* error) {
  if (!control_.OpenByNameReadOnly(kControlShared)) {
    const std::string link = mvplat::SharedNamePath(kControlShared);
    if (!NamePublished(kControlShared)) {
      *error = (link.empty() ? std::string("the shared names directory") : link) +
               ": not published: no console is running for this user";
      return SearchStatus::kNotPublished;
    }
    *error = link + ": cannot map the control block: " + std::strerror(errno);
    return SearchStatus::kBadFile;
  }
  if (control_.Size() < kControlBlockSize) {
    *error = mvplat::SharedNamePath(kControlShared) + ": control block of " + std::to_string(control_.Size()) +
             " bytes, expected " + std::to_string(kControlBlockSize);
    control_.Close();
    return SearchStatus::kBadFile;
  }
  CurrentMonitor();
  SearchResult probe;
  Snapshot(probe);
  if (probe.status == SearchStatus::kBadFile) {
    *error = probe.error;
    return SearchStatus::kBadFile;
  }
  if (nameIndex_ && !indexThread_.joinable()) indexThread_ = std::thread([this] { BuildIndexes(); });
  return SearchStatus::kOk;
}

bool MvSearchCore::SearchingEnabled() const { return ControlSaysEnabled(control_); }

std::string MvSearchCore::DataDirectory() const {
  if (!control_.IsOpen()) return {};
  const ControlBlock& block = *static_cast<const ControlBlock*>(control_.View());
  return FieldText(block.DataDirectory, sizeof block.DataDirectory);
}

std::shared_ptr<const MvSearchCore::Databases> MvSearchCore::Snapshot(SearchResult& result) const {
  if (!control_.IsOpen()) {
    result.status = SearchStatus::kNotPublished;
    result.error = "the control block is not mapped";
    return nullptr;
  }
  if (!ControlSaysEnabled(control_)) {
    // A maintenance run is rewriting the databases, or the console has stopped: let them go.
    std::lock_guard lock(snapshotMutex_);
    databases_.reset();
    result.status = SearchStatus::kDisabled;
    result.error = "searching is disabled";
    return nullptr;
  }
  std::shared_ptr<const Databases> current;
  {
    std::lock_guard lock(snapshotMutex_);
    current = databases_;
  }
  const FileIdentity identity = PublishedIdentity(kSearchMachineDbShared);
  if (current && current->machinesIdentity == identity) return current;

  auto fresh = std::make_shared<Databases>();
  fresh->machinesIdentity = identity;
  for (int n = 0; n < kCategoryFileCount; ++n) fresh->categoryIdentity[n] = PublishedIdentity(kCategoryFiles[n].sharedName);
  bool ok = MapIfPublished(fresh->machines, kSearchMachineDbShared, &result.error);
  for (int n = 0; ok && n < kCategoryFileCount; ++n)
    ok = MapIfPublished(fresh->categories[n], kCategoryFiles[n].sharedName, &result.error);
  if (!ok) {
    result.status = SearchStatus::kBadFile;
    return nullptr;
  }
  fresh->categoriesKnown = true;
  for (int n = 0; n < kCategoryFileCount; ++n)
    if (!(PublishedIdentity(kCategoryFiles[n].sharedName) == fresh->categoryIdentity[n])) fresh->categoriesKnown = false;
  fresh->FindParts();
  std::lock_guard lock(snapshotMutex_);
  // Another search may have mapped its own meanwhile; the newer of the two stays.
  if (databases_ == current) {
    if (current && current->SameNames(*fresh)) fresh->index.store(current->index.load());
    databases_ = fresh;
  }
  return fresh;
}

bool MvSearchCore::StillPublished(const Databases& snapshot) const {
  std::lock_guard lock(snapshotMutex_);
  return databases_ && (databases_.get() == &snapshot || databases_->SameNames(snapshot));
}

void MvSearchCore::InstallIndex(const std::shared_ptr<const Databases>& snapshot,
                                const std::shared_ptr<const MvSearchIndex>& index) const {
  {
    std::lock_guard lock(snapshotMutex_);
    snapshot->index.store(index);
    if (databases_ && databases_ != snapshot && databases_->SameNames(*snapshot)) databases_->index.store(index);
  }
  { std::lock_guard lock(indexMutex_); }  // a waiter in NameIndex either sees the index or is woken
  indexWake_.notify_all();
}

void MvSearchCore::BuildIndexes() {
  // The build gives way to the searches.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  const unsigned threads = std::min(4u, std::max(1u, std::thread::hardware_concurrency() / 2));
  std::unique_lock lock(indexMutex_);
  while (!stopping_.load()) {
    lock.unlock();
    // Maps a maintenance run's databases as soon as searching is enabled again, and lets the
    // views go while it is disabled, as a search would.
    SearchResult probe;
    const std::shared_ptr<const Databases> snapshot = Snapshot(probe);
    if (snapshot && !snapshot->index.load()) {
      MvSearchIndex::Source sources[SC_COUNT];
      for (int c = 0; c < SC_COUNT; ++c) sources[c] = {snapshot->Files(c), &snapshot->parts[c], &snapshot->runs[c]};
      const auto stopped = [&] { return stopping_.load() || !StillPublished(*snapshot); };
      if (const auto index = MvSearchIndex::Build(sources, threads, stopped)) InstallIndex(snapshot, index);
    }
    lock.lock();
    indexWake_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopping_.load(); });
  }
}

NameIndexFigures MvSearchCore::NameIndex(int waitMs) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    std::shared_ptr<const MvSearchIndex> index;
    {
      std::lock_guard lock(snapshotMutex_);
      if (databases_) index = databases_->index.load();
    }
    if (index) {
      NameIndexFigures figures;
      figures.ready = true;
      figures.names = index->Names();
      for (int c = 0; c < SC_COUNT; ++c) figures.categories += index->Of(c) != nullptr ? 1 : 0;
      figures.bytes = index->Bytes();
      figures.nameFileBytes = index->NameFileBytes();
      figures.buildSeconds = index->BuildSeconds();
      return figures;
    }
    std::unique_lock lock(indexMutex_);
    if (indexWake_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until)
      return {};
  }
}

namespace {

// A hit found by a scan, still pointing into the mapped files.
struct FoundHit {
  int category;
  CategoryHit found;
  std::string key;  // what the chosen order compares first (name or machine, folded)
};

// The machine a folder to search within lies on: "\\MACHINE\..." names it, "ftp://ADDRESS/..." its
// address. Empty texts when the folder says neither.
void WithinMachine(std::string_view within, std::string& foldedName, std::string& address) {
  if (within.substr(0, 2) == "\\\\") {
    foldedName = Folded(within.substr(2, within.find('\\', 2) - 2));
  } else if (within.substr(0, 6) == "ftp://") {
    const std::string_view rest = within.substr(6);
    address = std::string(rest.substr(0, rest.find('/')));
  }
}

}  // namespace

SearchResult MvSearchCore::Search(const SearchQuery& query) const { return Search(query, nullptr); }

SearchResult MvSearchCore::Search(const SearchQuery& query, const std::function<void(const SearchHit&)>& each) const {
  SearchResult result;
  const std::shared_ptr<const Databases> snapshot = Snapshot(result);
  if (!snapshot) return result;
  const Databases& db = *snapshot;
  WordMatcher matcher(query.words);
  const std::shared_ptr<const MvSearchIndex> index = snapshot->index.load();
  const IndexQuery indexQuery(index ? query.words : std::vector<std::string>());
  const std::string machineFilter = Folded(query.machine);
  std::string withinName, withinAddress;
  WithinMachine(query.within, withinName, withinAddress);
  const size_t wanted = query.limit == 0 ? SIZE_MAX : query.limit;
  const auto machineWanted = [&](uint32_t n) {
    const SearchMachineRecord& m = db.Machine(n);
    if (query.onlineOnly && m.Online == 0) return false;
    if (!withinName.empty() && Folded(FieldText(m.MachineName, sizeof m.MachineName)) != withinName) return false;
    if (!withinAddress.empty() && FieldText(m.IpAddress, sizeof m.IpAddress) != withinAddress) return false;
    return MachineWanted(m, machineFilter);
  };
  // A one-shot search spreads its scan over a few threads; a server's searches run side by side
  // already, each on its own thread alone.
  const unsigned threads = indexRecords_        ? 1u
                           : query.threads != 0 ? query.threads
                                                : std::min(12u, std::max(1u, std::thread::hardware_concurrency()));

  const auto fillHit = [&](SearchHit& hit, int c, const CategoryHit& found, bool sameMachine) {
    const SearchMachineRecord& machine = db.Machine(found.machine);
    hit.ftp = !found.directory.empty() && found.directory[0] == '/';
    AssignHitPath(hit.path, found.directory, found.name, machine);
    hit.nameAt = hit.path.size() - found.name.size();
    hit.name.assign(found.name);
    hit.size = found.size;
    hit.category = static_cast<SearchCategory>(c);
    if (!sameMachine) {
      hit.machineName.assign(FieldView(machine.MachineName, sizeof machine.MachineName));
      hit.ipAddress.assign(FieldView(machine.IpAddress, sizeof machine.IpAddress));
      hit.exceptionName.clear();
      if (machine.HasException != 0) hit.exceptionName.assign(FieldView(machine.ExceptionName, sizeof machine.ExceptionName));
    }
    hit.online = machine.Online != 0;
    hit.byFolder = found.byFolder;
  };
  size_t handed = 0;  // hits kept or handed to each
  SearchHit handing;  // the hit handed to each, its texts' storage reused from hit to hit
  uint32_t handingMachine = UINT32_MAX;  // whose texts handing holds
  const auto hand = [&](int c, const CategoryHit& found) {
    ++handed;
    if (each) {
      fillHit(handing, c, found, found.machine == handingMachine);
      handingMachine = found.machine;
      each(handing);
      return;
    }
    fillHit(result.hits.emplace_back(), c, found, false);
  };
  const auto inside = [&](const CategoryHit& found) {
    if (query.within.empty()) return true;
    return HitPath(found.directory, found.name, db.Machine(found.machine)).rfind(query.within, 0) == 0;
  };

  // Sorted: the first offset + limit hits in that order, kept in a heap (bounded).
  const bool sorted = query.sort != SortOrder::kDatabase;
  const size_t keep = sorted ? std::min(kMaxSortedHits, query.limit == 0 ? kMaxSortedHits : query.offset + query.limit)
                             : 0;
  std::vector<FoundHit> heap;
  const auto before = [&](const FoundHit& a, const FoundHit& b) {
    if (query.sort == SortOrder::kSize && a.found.size != b.found.size) return a.found.size > b.found.size;
    if (a.key != b.key) return a.key < b.key;
    if (a.found.directory != b.found.directory) return a.found.directory < b.found.directory;
    return a.found.name < b.found.name;
  };
  const auto take = [&](int c, const CategoryHit& found) {
    if (!inside(found)) return;
    ++result.total;
    if (!sorted) {
      if (result.total > query.offset && handed < wanted) hand(c, found);
      return;
    }
    FoundHit f{c, found, {}};
    if (query.sort == SortOrder::kName) f.key = Folded(found.name);
    if (query.sort == SortOrder::kMachine) {
      const SearchMachineRecord& m = db.Machine(found.machine);
      f.key = Folded(FieldText(m.MachineName, sizeof m.MachineName));
    }
    if (heap.size() == keep && keep > 0 && !before(f, heap.front())) return;
    heap.push_back(std::move(f));
    std::push_heap(heap.begin(), heap.end(), before);
    if (heap.size() > keep) {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.pop_back();
    }
  };

  // A scan on several threads reads the directory runs of every category at once, beside the scans.
  std::vector<std::jthread> runReaders;
  for (int c = 0; c < SC_COUNT && threads > 1 && !matcher.Anchor().empty(); ++c)
    if (query.category < 0 || query.category == c) runReaders.emplace_back([&db, c] { db.runs[c].Build(db.Files(c)); });
  for (int c = 0; c < SC_COUNT; ++c) {
    if (query.category >= 0 && query.category != c) continue;
    const auto found = [&](const CategoryHit& hit) { take(c, hit); };
    if (indexQuery.Narrows() && index->Of(c) != nullptr) {
      index->Of(c)->Search(db.Files(c), indexQuery, matcher, query.folders, machineWanted, found);
      continue;
    }
    if (indexRecords_) db.runs[c].BuildRecords(db.Files(c), db.parts[c]);
    ScanCategory(db.Files(c), db.parts[c], db.runs[c], matcher, machineWanted, found, threads,
                 query.oneShot && !query.folders);
    if (query.folders) ScanFolders(db.Files(c), db.parts[c], db.runs[c], matcher, machineWanted, found);
  }
  if (sorted) {
    std::sort_heap(heap.begin(), heap.end(), before);
    for (size_t n = query.offset; n < heap.size() && handed < wanted; ++n) hand(heap[n].category, heap[n].found);
    result.sortCut = query.offset + std::min(wanted, result.total) > kMaxSortedHits && result.total > kMaxSortedHits;
  }
  result.limited = result.total > query.offset + handed;
  return result;
}

std::shared_ptr<MvSearchCore::Monitor> MvSearchCore::CurrentMonitor() {
  // Only the inode tells one slot file from the next: every recorded search changes the times.
  const ino_t inode = PublishedIdentity(kSearchMonitorShared).inode;
  {
    std::lock_guard lock(snapshotMutex_);
    if (monitor_ && monitor_->inode == inode) return monitor_;
  }
  auto fresh = std::make_shared<Monitor>();
  fresh->inode = inode;
  if (inode == 0 || !fresh->mapping.OpenByName(kSearchMonitorShared) ||
      fresh->mapping.Size() < kSearchMonitorSlotSize * kSearchMonitorSlotCount)
    fresh.reset();  // no whole slot file published: searches are not recorded
  std::lock_guard lock(snapshotMutex_);
  monitor_ = fresh;
  return fresh;
}

bool MvSearchCore::RecordSearch(std::string_view origin, std::string_view request) {
  const std::shared_ptr<Monitor> monitor = CurrentMonitor();
  if (!monitor) return false;
  auto* base = static_cast<uint8_t*>(monitor->mapping.View());
  const auto slotAt = [base](uint32_t n) {
    return reinterpret_cast<SearchMonitorSlot*>(base + static_cast<size_t>(n) * kSearchMonitorSlotSize);
  };
  // A thread of this process first claims a free slot for itself, so that threads never fill the
  // same slot; writers of other processes of this program family take turns through a lock on
  // the slot file. The console takes no lock and needs none.
  for (uint32_t n = 0; n < kWatchedSlots; ++n) {
    SearchMonitorSlot* slot = slotAt(n);
    if (SlotInUse(*slot) || slotTaken_[n].exchange(true, std::memory_order_acquire)) continue;
    const std::string link = mvplat::SharedNamePath(kSearchMonitorShared);
    // Without blocking: the name may lead to something else than the slot file by now.
    const int lockFd = link.empty() ? -1 : open(link.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (lockFd >= 0) (void)flock(lockFd, LOCK_EX);
    const bool free = !SlotInUse(*slot);
    if (free) {
      WriteTextField(slot->Origin, sizeof slot->Origin, origin);
      WriteTextField(slot->Request, sizeof slot->Request, request);
      MarkSlotInUse(*slot);
    }
    if (lockFd >= 0) close(lockFd);  // also releases the lock
    slotTaken_[n].store(false, std::memory_order_release);
    if (free) return true;
  }
  return false;
}

}  // namespace mvsearch
