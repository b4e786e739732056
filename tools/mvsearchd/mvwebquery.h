#pragma once
// The parameters of a search request (q, c, page) and their checks. Anything else in the query
// is refused, as is a query text over kMaxQueryBytes or a parameter given twice.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mvweb {

constexpr size_t kMaxQueryBytes = 200;
constexpr uint32_t kHitsPerPage = 50;
constexpr uint32_t kMaxPage = 1000000;
constexpr int kAllCategories = -1;

struct WebQuery {
  std::string text;              // q as sent (decoded); empty: no search, only the form
  int category = kAllCategories; // c: a SearchCategory (store/mvcategories.h), or every category
  uint32_t page = 1;             // 1-based
};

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
