/*
 * Answers web searches by translating them for the search core and moving its hits into the page's
 * own types. Each request first asks Core for a shared pointer and keeps it until it is done, so a
 * core that is replaced meanwhile lives on until its last request ends. FTP hits also get a server
 * address, looked up through a short-lived cache with its own lock.
 */
#include "tools/mvsearchd/mvwebcoresource.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/shared_mapping.h"
#include "netutils/mvftpindexer.h"
#include "store/mvfilenames.h"

namespace mvweb {
namespace {


// Steady time, so a change of the wall clock cannot stretch or cut the waits; only differences
// between two values mean anything.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The device and inode of the file published under a shared name, 0 when there is none.
uint64_t PublishedFile(const char* sharedName) {
  // stat follows symbolic links, so the identity is that of the file finally reached. Mixing in
  // the device keeps equal inode numbers on two file systems apart.
  const std::string link = mvplat::SharedNamePath(sharedName);
  struct stat st {};
  if (link.empty() || stat(link.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_dev) << 40 ^ static_cast<uint64_t>(st.st_ino);
}

SearchStatus FromCore(mvsearch::SearchStatus status) {
  switch (status) {
    case mvsearch::SearchStatus::kOk: return SearchStatus::kOk;
    case mvsearch::SearchStatus::kDisabled: return SearchStatus::kDisabled;
    default: return SearchStatus::kUnavailable;
  }
}

// Shared by Search and RecordSearch, so a recorded query carries the same words and filters as the
// one that ran. Offset and limit are left to the caller.
mvsearch::SearchQuery CoreQuery(const WebQuery& query) {
  mvsearch::SearchQuery q;
  q.words = mvsearch::SplitWords(query.text);
  q.category = query.category;
  q.folders = query.folders;
  q.within = query.folder;
  q.onlineOnly = query.onlineOnly;
  q.machine = query.machine;
  switch (query.sort) {
    case WebSort::kName: q.sort = mvsearch::SortOrder::kName; break;
    case WebSort::kSize: q.sort = mvsearch::SortOrder::kSize; break;
    case WebSort::kMachine: q.sort = mvsearch::SortOrder::kMachine; break;
    default: break;
  }
  return q;
}

}  // namespace

// Returns the core to use now, opening or replacing it when a look is due. The due test comes
// before the exchange on looking_: a thread that took the flag without entering the block would
// never give it back. If opening fails, or the names vanish, the core already held stays in use.
std::shared_ptr<mvsearch::MvSearchCore> CoreSource::Core() {
  std::shared_ptr<const Opened> current = current_.load();
  const int64_t now = NowMs();
  // Without a core the names are looked at on every request (a stat), so that a console that has
  // just published them is served at once.
  if ((!current || now - lastLookMs_.load(std::memory_order_relaxed) >= 1000) && !looking_.exchange(true)) {
    lastLookMs_.store(now, std::memory_order_relaxed);
    const uint64_t control = PublishedFile(kControlShared);
    if (control != 0 && (!current || current->control != control)) {
      // Many searches: a record index, and the name index built in the background.
      auto core = std::make_shared<mvsearch::MvSearchCore>(true, true);
      std::string why;
      if (core->Open(&why) == mvsearch::SearchStatus::kOk) {
        current = std::make_shared<const Opened>(Opened{std::move(core), control});
        current_.store(current);
        lastComplaint_.clear();
      } else if (why != lastComplaint_) {
        // Printed when the reason differs from the last one, so repeated looks do not flood the
        // log.
        std::fprintf(stderr, "mvsearchd: %s\n", why.c_str());
        lastComplaint_ = why;
      }
    } else if (control == 0 && !current && lastComplaint_.empty()) {
      lastComplaint_ = "no console publishes the search databases yet (" + mvplat::SharedNamePath(kControlShared) + ")";
      std::fprintf(stderr, "mvsearchd: %s\n", lastComplaint_.c_str());
    }
    looking_.store(false);
  }
  return current ? current->core : nullptr;
}

SearchStatus CoreSource::Status() {
  const auto core = Core();
  if (!core) return SearchStatus::kUnavailable;
  return core->SearchingEnabled() ? SearchStatus::kOk : SearchStatus::kDisabled;
}

SearchStatus CoreSource::Search(const WebQuery& query, uint64_t offset, uint32_t limit, WebResults& out) {
  const auto core = Core();
  if (!core) return SearchStatus::kUnavailable;
  mvsearch::SearchQuery q = CoreQuery(query);
  q.offset = static_cast<size_t>(offset);
  q.limit = limit;
  mvsearch::SearchResult result = core->Search(q);
  // On failure out is left untouched.
  if (result.status != mvsearch::SearchStatus::kOk) return FromCore(result.status);
  out.total = result.total;
  out.sortCut = result.sortCut;
  out.hits.reserve(result.hits.size());
  // The strings are moved out of the result, so from here on the address must be read from web,
  // not from hit.
  for (mvsearch::SearchHit& hit : result.hits) {
    WebHit& web = out.hits.emplace_back();
    web.path = std::move(hit.path);
    web.name = std::move(hit.name);
    web.ftp = hit.ftp;
    web.size = hit.size;
    web.category = hit.category;
    web.machine = std::move(hit.machineName);
    web.address = std::move(hit.ipAddress);
    web.exceptionName = std::move(hit.exceptionName);
    web.online = hit.online;
    web.nameAt = hit.nameAt;
    web.byFolder = hit.byFolder;
    if (web.ftp) web.ftpServer = ftpServers_.ServerOf(core->DataDirectory(), web.address);
  }
  return SearchStatus::kOk;
}

std::string FtpServers::ServerOf(const std::string& dataDirectory, const std::string& address) {
  const int64_t now = NowMs();
  std::lock_guard lock(mutex_);
  // The whole cache is dropped at once, its age counted from the last clearing and not per
  // address. Unlisted addresses are cached too, as empty strings, which spares a lookup for each
  // further hit of that machine.
  if (now - readMs_ >= kKeepMs || dataDirectory != dataDirectory_) {
    servers_.clear();
    readMs_ = now;
    dataDirectory_ = dataDirectory;
  }
  if (const auto it = servers_.find(address); it != servers_.end()) return it->second;
  // Only the host and port are kept; the list's user and password never leave this function.
  char user[kFtpSiteFieldSize], password[kFtpSiteFieldSize], host[kFtpSiteFieldSize];
  int port = 0;
  std::string server;
  if (servers_.size() < kMaxSites &&
      FindFtpSite(dataDirectory.c_str(), address.c_str(), user, password, host, &port) && host[0] != '\0') {
    server = host;
    // A colon in the host means an IPv6 address, which needs brackets to keep the port apart:
    // "fe80::1" with port 2121 becomes "[fe80::1]:2121".
    if (server.find(':') != std::string::npos) server = "[" + server + "]";
    if (port > 0) server += ":" + std::to_string(port);
  }
  std::memset(password, 0, sizeof password);
  servers_.emplace(address, server);
  return server;
}

mvsearch::NameIndexFigures CoreSource::NameIndex(int waitMs) {
  const auto core = Core();
  return core ? core->NameIndex(waitMs) : mvsearch::NameIndexFigures{};
}

bool CoreSource::RecordSearch(const std::string& origin, const WebQuery& query) {
  const auto core = Core();
  if (!core) return false;
  std::string request = mvsearch::DescribeQuery(CoreQuery(query));
  // Page 3 adds "&page=3"; page 1 adds nothing.
  if (query.page > 1) request += "&page=" + std::to_string(query.page);
  return core->RecordSearch(origin, request);
}

}  // namespace mvweb
