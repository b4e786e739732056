#pragma once
// The web page's hits from the search core (tools/search), the same core as mvsearch's: the
// databases as a running console publishes them under their shared names.
//
// The core is opened when a console publishes its control block, and opened anew when the control
// block is published for another file (a console of another data directory took the names); a
// slot file made anew by a restarted console the core finds by itself. The names are looked at no more than once a second once a
// core is open (at every request before), by one request thread at a time; the others go on with
// the core they have.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <string>

#include "tools/mvsearchd/mvwebsource.h"
#include "tools/search/mvsearchcore.h"

namespace mvweb {

// The "host:port" of FTP sites by their machine's address, from the operator's data/FtpSites.txt
// (read again after a few seconds, so an edited list is seen).
class FtpServers {
 public:
  // Empty when the address is not listed.
  std::string ServerOf(const std::string& dataDirectory, const std::string& address);

 private:
  static constexpr int64_t kKeepMs = 5000;
  static constexpr size_t kMaxSites = 4096;
  std::mutex mutex_;
  std::map<std::string, std::string> servers_;
  std::string dataDirectory_;
  int64_t readMs_ = -kKeepMs;
};

class CoreSource : public WebSearchSource {
 public:
  // Opens the core at once when a console publishes the databases, so that the first requests
  // do not find it still opening.
  CoreSource() { (void)Core(); }

  SearchStatus Status() override;
  SearchStatus Search(const WebQuery& query, uint64_t offset, uint32_t limit, WebResults& out) override;
  // Records the query as mvsearch does, with "&page=N" past the first page (the console shows
  // those as continued).
  bool RecordSearch(const std::string& origin, const WebQuery& query) override;
  // The figures of the core's name index, waiting up to waitMs for it (benchmarks).
  mvsearch::NameIndexFigures NameIndex(int waitMs);

 private:
  struct Opened {
    std::shared_ptr<mvsearch::MvSearchCore> core;
    uint64_t control = 0;  // identity of the control block file it opened
  };
  // The current core (null while no console publishes one).
  std::shared_ptr<mvsearch::MvSearchCore> Core();

  std::atomic<std::shared_ptr<const Opened>> current_;
  std::atomic<int64_t> lastLookMs_{-1000000};
  std::atomic<bool> looking_{false};
  std::string lastComplaint_;  // written only by the thread that holds looking_
  FtpServers ftpServers_;
};

}  // namespace mvweb
