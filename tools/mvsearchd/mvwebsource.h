#pragma once
// What the web front end needs from the search core: one page of hits for a query, and a place to
// record the search for the console's search monitor.
//
// Thread contract: Search and RecordSearch are called from many request threads at once and never
// make one request wait for another.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/mvsearchd/mvwebquery.h"

namespace mvweb {

struct WebHit {
  std::string path;           // "\\MACHINE\share\dir\name", or "ftp://ADDRESS/dir/name" for an FTP site
  std::string name;           // the file name alone
  bool ftp = false;           // on an FTP site (path "ftp://...")
  uint32_t size = 0;          // bytes (low 32 bits, as indexed)
  int category = 0;           // 0..5
  std::string machine;        // MachineName
  std::string address;        // the machine's IPv4 address text
  std::string exceptionName;  // empty when the machine has none
  bool online = false;
  size_t nameAt = 0;          // where the name begins in path: path[0, nameAt) is its folder
  bool byFolder = false;      // found by its folder (folders too)
  std::string ftpServer;      // an FTP hit's "host:port" from the site list; empty when unknown
};

struct WebResults {
  uint64_t total = 0;         // every hit of the query
  std::vector<WebHit> hits;   // the hits of the asked page, in the asked order
  bool sortCut = false;       // sorted, and the page lies past the hits kept for sorting
  double elapsedMs = 0;       // the search's time
};

enum class SearchStatus {
  kOk,
  kDisabled,     // the searching-enabled byte is 0 (the databases are being rebuilt)
  kUnavailable,  // no console has published the databases
};

class WebSearchSource {
 public:
  virtual ~WebSearchSource() = default;
  // Whether a search would be served now.
  virtual SearchStatus Status() = 0;
  // Fills out with the total and hits [offset, offset + limit) of the query.
  virtual SearchStatus Search(const WebQuery& query, uint64_t offset, uint32_t limit, WebResults& out) = 0;
  // Records one search in a free search monitor slot; false when every slot was busy (the search
  // is served all the same) or no slots are published.
  virtual bool RecordSearch(const std::string& origin, const WebQuery& query) = 0;
};

}  // namespace mvweb
