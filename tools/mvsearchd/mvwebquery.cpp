#include "tools/mvsearchd/mvwebquery.h"

#include <algorithm>
#include <string_view>

#include "store/mvcategories.h"

namespace mvweb {

namespace {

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
      if (text.size() - i < 3) return false;
      const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out += static_cast<char>(high << 4 | low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return true;
}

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
  query = query.substr(question + 1, query.find('#', question) - question - 1);
  while (!query.empty()) {
    const std::string_view part = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), part.size() + 1));
    if (part.empty()) continue;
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
  bool seenQ = false, seenC = false, seenPage = false;
  for (const auto& [name, value] : params) {
    bool* seen = name == "q" ? &seenQ : name == "c" ? &seenC : name == "page" ? &seenPage : nullptr;
    if (seen == nullptr) return Refused(400, "unknown parameter");
    if (*seen) return Refused(400, "parameter given twice");
    *seen = true;
    if (name == "q") {
      if (value.size() > kMaxQueryBytes) return Refused(414, "query longer than 200 bytes");
      if (value.find('\0') != std::string::npos) return Refused(400, "query holds a NUL byte");
      check.query.text = value;
    } else if (name == "c") {
      if (!ParseCategory(value, check.query.category)) return Refused(400, "unknown category");
    } else if (!ParsePage(value, check.query.page)) {
      return Refused(400, "page is not a number from 1 to 1000000");
    }
  }
  check.ok = true;
  check.status = 200;
  return check;
}

std::string CategoryParam(int category) {
  const char* name = CategoryNameOf(category);
  return name != nullptr ? name : "";
}

}  // namespace mvweb
