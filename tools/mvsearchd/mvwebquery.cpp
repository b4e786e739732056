/*
 * Turns a request target into a checked WebQuery, and a WebQuery back into a link.
 * ParseQueryString cuts the query into decoded name and value pairs; CheckQuery takes that list,
 * stops at the first pair it refuses and otherwise returns the filled query with status 200.
 * SearchLink goes the other way and leaves out what CheckQuery would default to anyway.
 */
#include "tools/mvsearchd/mvwebquery.h"

#include <algorithm>
#include <string_view>

#include "store/mvcategories.h"
#include "tools/mvsearchd/mvwebtext.h"

namespace mvweb {

namespace {

// Both an empty value and "all" mean every category; category is written only on success.
bool ParseCategory(const std::string& value, int& category) {
  if (value.empty() || value == "all") {
    category = kAllCategories;
    return true;
  }
  const MvCategory* found = FindCategory(value);
  if (found != nullptr) category = found->id;
  return found != nullptr;
}

bool ParsePage(const std::string& value, uint32_t& page) {
  // Seven digits are enough for kMaxPage and keep n at 9999999 at most, so the sum below cannot
  // wrap. An empty page is refused, unlike an empty c or sort.
  if (value.empty() || value.size() > 7) return false;
  uint32_t n = 0;
  for (const char ch : value) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (n < 1 || n > kMaxPage) return false;
  page = n;
  return true;
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

bool FormDecode(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // An escape needs three bytes from i on: "%4" at the end leaves 2 and is refused before
      // text[i + 2] is read.
      if (text.size() - i < 3) return false;
      const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      // %41 gives 4 << 4 | 1 = 65, the letter A. The two digits are skipped below and the loop's
      // own ++i passes the '%'.
      out += static_cast<char>(high << 4 | low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return true;
}

// The query in the result stays at its defaults, so values accepted before the refusal are
// dropped.
QueryCheck Refused(int status, std::string reason) {
  QueryCheck check;
  check.status = status;
  check.reason = std::move(reason);
  return check;
}

}  // namespace

bool ParseQueryString(const std::string& target, std::vector<std::pair<std::string, std::string>>& params) {
  params.clear();
  const size_t question = target.find('?');
  if (question == std::string::npos) return true;
  std::string_view query(target);
  // In "/search?q=a#x" the '?' is at 7 and the '#' at 11, which leaves 11 - 7 - 1 = 3 bytes,
  // "q=a". Without a '#' the count is huge and substr stops at the end of the string.
  query = query.substr(question + 1, query.find('#', question) - question - 1);
  while (!query.empty()) {
    const std::string_view part = query.substr(0, query.find('&'));
    // The last part has no '&' behind it, so its size + 1 would pass the end, which remove_prefix
    // does not allow.
    query.remove_prefix(std::min(query.size(), part.size() + 1));
    if (part.empty()) continue;
    // Parts are cut before they are decoded, so %26 or %3D inside a value stays data. A part
    // without '=' becomes a name with an empty value.
    const size_t equals = part.find('=');
    std::string name, value;
    if (!FormDecode(part.substr(0, equals), name)) return false;
    if (equals != std::string_view::npos && !FormDecode(part.substr(equals + 1), value)) return false;
    params.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

QueryCheck CheckQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  QueryCheck check;
  static const char* const kNames[] = {"q", "c", "page", "in", "folders", "online", "m", "sort"};
  bool seen[std::size(kNames)] = {};
  std::string lastFolders;
  for (const auto& [name, value] : params) {
    const auto known = std::find(std::begin(kNames), std::end(kNames), name);
    if (known == std::end(kNames)) return Refused(400, "unknown parameter");
    bool& was = seen[known - std::begin(kNames)];
    // The form's switch: a hidden folders=0, then the box's folders=1 when it is ticked.
    const bool formPair = name == "folders" && was && lastFolders == "0" && value == "1";
    // The pair passes once: after it lastFolders is "1", so a third folders is refused, and so is
    // 1 followed by 0.
    if (was && !formPair) return Refused(400, "parameter given twice");
    was = true;
    // %00 decodes to a real NUL, which would cut the value short wherever it is read as a C
    // string.
    if (value.find('\0') != std::string::npos) return Refused(400, "parameter holds a NUL byte");
    if (name == "q") {
      if (value.size() > kMaxQueryBytes) return Refused(414, "query longer than 200 bytes");
      check.query.text = value;
    } else if (name == "c") {
      if (!ParseCategory(value, check.query.category)) return Refused(400, "unknown category");
    } else if (name == "page") {
      if (!ParsePage(value, check.query.page)) return Refused(400, "page is not a number from 1 to 1000000");
    } else if (name == "in") {
      if (value.size() > kMaxFolderBytes) return Refused(414, "folder longer than 1024 bytes");
      check.query.folder = value;
    } else if (name == "folders") {
      if (value != "0" && value != "1") return Refused(400, "folders is 0 or 1");
      check.query.folders = value == "1";
      lastFolders = value;
    } else if (name == "online") {
      if (value != "1" && value != "0") return Refused(400, "online is 0 or 1");
      check.query.onlineOnly = value == "1";
    } else if (name == "m") {
      if (value.size() > kMaxMachineBytes) return Refused(414, "machine longer than 128 bytes");
      check.query.machine = value;
    } else {
      // Only sort is left here. A name added to kNames needs its own branch above, or its value
      // would be checked as a sort.
      if (value == "name") check.query.sort = WebSort::kName;
      else if (value == "size") check.query.sort = WebSort::kSize;
      else if (value == "machine") check.query.sort = WebSort::kMachine;
      else if (!value.empty()) return Refused(400, "sort is name, size or machine");
    }
  }
  check.ok = true;
  check.status = 200;
  return check;
}

bool WebQuery::Searches() const {
  return text.find_first_not_of(" \t\r\n") != std::string::npos || !folder.empty();
}

const char* SortParam(WebSort sort) {
  switch (sort) {
    case WebSort::kName: return "name";
    case WebSort::kSize: return "size";
    case WebSort::kMachine: return "machine";
    default: return "";
  }
}

std::string SearchLink(const WebQuery& query, uint32_t page) {
  // q is written even when empty, so each later parameter can begin with '&'.
  std::string href = "/search?q=" + UrlEncode(query.text);
  if (query.category != kAllCategories) href += "&c=" + CategoryParam(query.category);
  if (!query.folder.empty()) href += "&in=" + UrlEncode(query.folder);
  if (!query.folders) href += "&folders=0";
  if (query.onlineOnly) href += "&online=1";
  if (!query.machine.empty()) href += "&m=" + UrlEncode(query.machine);
  if (query.sort != WebSort::kDatabase) href += std::string("&sort=") + SortParam(query.sort);
  if (page > 1) href += "&page=" + std::to_string(page);
  return href;
}

std::string CategoryParam(int category) {
  const char* name = CategoryNameOf(category);
  // A std::string must not be built from a null pointer, so an id without a name gives "".
  return name != nullptr ? name : "";
}

}  // namespace mvweb
