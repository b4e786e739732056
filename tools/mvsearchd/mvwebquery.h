#pragma once
// The parameters of a search request and their checks. Anything else in the query is refused, as
// is a query text over kMaxQueryBytes or a parameter given twice (but for the form's pair
// folders=0&folders=1, the hidden field before its box).
//
//   q        the words            c       a category           page    1-based
//   in       a hit's folder       folders 0: names only (1, the default: folders too)
//   online   1: online machines   m       one machine (name or exception name)
//   sort     name, size, machine (empty: database order)
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mvweb {

constexpr size_t kMaxQueryBytes = 200;
constexpr size_t kMaxFolderBytes = 1024;
constexpr size_t kMaxMachineBytes = 128;
constexpr uint32_t kHitsPerPage = 50;
constexpr uint32_t kMaxPage = 1000000;
constexpr int kAllCategories = -1;

enum class WebSort { kDatabase, kName, kSize, kMachine };

struct WebQuery {
  std::string text;              // q as sent (decoded); empty: no search, only the form (unless in)
  int category = kAllCategories; // c: a SearchCategory (store/mvcategories.h), or every category
  uint32_t page = 1;             // 1-based
  std::string folder;            // in: only files below this folder ("\\\\M\\share\\dir\\", "ftp://A/dir/")
  bool folders = true;           // folders too
  bool onlineOnly = false;
  std::string machine;           // m
  WebSort sort = WebSort::kDatabase;

  // Whether there is anything to search for (words or a folder).
  bool Searches() const;
};

// The sort parameter's value ("" for database order).
const char* SortParam(WebSort sort);

// The link of a search page for the query (its page replaced by page): every parameter that is
// not its default, URL-encoded. Not HTML-escaped.
std::string SearchLink(const WebQuery& query, uint32_t page);

struct QueryCheck {
  bool ok = false;
  int status = 400;     // HTTP status when refused
  std::string reason;   // what was wrong, for the error page
  WebQuery query;
};

// The parameters of a request target's query ("/search?q=a+b&c=doc"), decoded as a form sends
// them ('+' is a blank, %XX a byte). False for a malformed %-escape.
bool ParseQueryString(const std::string& target, std::vector<std::pair<std::string, std::string>>& params);

// Checks decoded query parameters (name, value) in the order they came.
QueryCheck CheckQuery(const std::vector<std::pair<std::string, std::string>>& params);

// The category name of a query ("" for every category).
std::string CategoryParam(int category);

}  // namespace mvweb
