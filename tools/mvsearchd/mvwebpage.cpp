#include "tools/mvsearchd/mvwebpage.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "store/mvcategories.h"
#include "tools/mvsearchd/mvwebtext.h"

namespace mvweb {
namespace {

const char kBuiltInPage[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>MoravelSearch</title>\n"
    "<style>body{font-family:sans-serif;margin:2em;color:#222}</style>\n</head>\n<body>\n<h1>MoravelSearch</h1>\n<!-- results -->\n</body>\n</html>\n";

size_t FindNoCase(const std::string& text, const std::string& needle) {
  const auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it == text.end() ? std::string::npos : static_cast<size_t>(it - text.begin());
}

std::string PageLink(const WebQuery& query, uint32_t page) {
  std::string href = "/search?q=" + UrlEncode(query.text);
  if (query.category != kAllCategories) href += "&c=" + CategoryParam(query.category);
  if (page > 1) href += "&page=" + std::to_string(page);
  return HtmlEscape(href);
}

std::string RenderHit(const WebHit& hit) {
  const std::string url = HitUrl(hit.path);
  std::string out = "<li class=\"mv-hit\">";
  out += "<span class=\"mv-name\">" + HtmlEscape(hit.name) + "</span>";
  out += " <span class=\"mv-size\" title=\"" + std::to_string(hit.size) + " bytes\">" + FormatSize(hit.size) +
         "</span>";
  out += " <span class=\"mv-machine\">" + HtmlEscape(hit.machine) + "</span>";
  if (!hit.exceptionName.empty())
    out += " <span class=\"mv-exception\">(" + HtmlEscape(hit.exceptionName) + ")</span>";
  if (!hit.online) out += " <span class=\"mv-offline\">offline</span>";
  out += "<br><a class=\"mv-link\" href=\"" + HtmlEscape(url) + "\">" + HtmlEscape(url) + "</a>";
  // The path to copy into a file manager or a command line, as wide as the path.
  const size_t width = std::clamp<size_t>(hit.path.size(), 20, 90);
  out += "<br><input class=\"mv-unc\" type=\"text\" readonly size=\"" + std::to_string(width) + "\" value=\"" +
         HtmlEscape(hit.path) + "\">";
  return out + "</li>\n";
}

std::string RenderPaging(const WebQuery& query, uint64_t total) {
  const uint64_t pages = (total + kHitsPerPage - 1) / kHitsPerPage;
  if (pages <= 1) return {};
  const uint64_t last = std::min<uint64_t>(pages, kMaxPage);
  const uint32_t current = query.page;
  const uint64_t first = current > 5 ? current - 5 : 1;
  const uint64_t end = std::min<uint64_t>(last, first + 9);
  std::string out = "<p class=\"mv-pages\">";
  if (current > 1) out += "<a class=\"mv-prev\" href=\"" + PageLink(query, current - 1) + "\">Previous</a>";
  for (uint64_t p = first; p <= end; ++p) {
    const auto page = static_cast<uint32_t>(p);
    if (page == current)
      out += "<strong>" + std::to_string(page) + "</strong>";
    else
      out += "<a href=\"" + PageLink(query, page) + "\">" + std::to_string(page) + "</a>";
  }
  if (current < last) out += "<a class=\"mv-next\" href=\"" + PageLink(query, current + 1) + "\">Next</a>";
  return out + "</p>\n";
}

}  // namespace

PageTemplate SplitTemplate(const std::string& text) {
  PageTemplate page;
  page.builtIn = false;
  size_t at = text.find(kResultsMarker);
  size_t skip = std::char_traits<char>::length(kResultsMarker);
  if (at == std::string::npos) {
    at = FindNoCase(text, "</body>");
    skip = 0;
    if (at == std::string::npos) at = text.size();
  }
  page.before = text.substr(0, at);
  page.after = text.substr(at + skip);
  return page;
}

PageTemplate BuiltInTemplate() {
  PageTemplate page = SplitTemplate(kBuiltInPage);
  page.builtIn = true;
  return page;
}

PageTemplate LoadTemplate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return BuiltInTemplate();
  std::string text(kMaxTemplateBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto got = static_cast<size_t>(in.gcount());
  if (got > kMaxTemplateBytes || in.bad()) {
    std::fprintf(stderr, "mvsearchd: %s is larger than %zu bytes; the built-in page is used\n", path.c_str(),
                 kMaxTemplateBytes);
    return BuiltInTemplate();
  }
  text.resize(got);
  return SplitTemplate(text);
}

std::string RenderForm(const WebQuery& query) {
  // A little style of its own, so that the results read well in any template (which may override it).
  std::string out =
      "<style>.mv-hit{margin:.5em 0}.mv-name{font-weight:bold}.mv-size,.mv-machine{color:#555;margin-left:.4em}"
      ".mv-exception{color:#060}.mv-offline{color:#b00;margin-left:.4em}.mv-unc{font-family:monospace}"
      ".mv-pages a,.mv-pages strong{margin-right:.5em}.mv-disabled{color:#b00}</style>\n"
      "<form class=\"mv-form\" action=\"/search\" method=\"get\" role=\"search\">\n"
      "<input type=\"search\" name=\"q\" id=\"mv-q\" maxlength=\"200\" placeholder=\"Words of a file name\" value=\"" +
      HtmlEscape(query.text) + "\">\n<select name=\"c\" id=\"mv-c\">\n<option value=\"\">all categories</option>\n";
  for (const MvCategory& category : kCategories) {
    out += "<option value=\"" + std::string(category.name) + "\"" + (query.category == category.id ? " selected" : "") +
           ">" + category.name + "</option>\n";
  }
  return out + "</select>\n<button type=\"submit\" id=\"mv-go\">Search</button>\n</form>\n";
}

std::string RenderResults(const WebQuery& query, const WebResults& results) {
  std::string out = "<p class=\"mv-count\">";
  if (results.total == 0)
    out += "No files found";
  else
    out += std::to_string(results.total) + (results.total == 1 ? " file found" : " files found");
  out += "</p>\n";
  if (!results.hits.empty()) {
    const uint64_t start = static_cast<uint64_t>(query.page - 1) * kHitsPerPage + 1;
    out += "<ol class=\"mv-hits\" start=\"" + std::to_string(start) + "\">\n";
    for (const WebHit& hit : results.hits) out += RenderHit(hit);
    out += "</ol>\n";
  } else if (results.total > 0) {
    out += "<p class=\"mv-empty-page\">This page holds no files.</p>\n";
  }
  return out + RenderPaging(query, results.total);
}

std::string RenderDisabledNotice() {
  return "<p class=\"mv-disabled\">Searching is disabled while the search databases are being rebuilt. "
         "Please try again in a few minutes.</p>\n";
}

std::string RenderUnavailableNotice() {
  return "<p class=\"mv-disabled\">The search databases are not available right now. "
         "Please try again later.</p>\n";
}

std::string RenderErrorPage(int status, const std::string& reason) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + std::to_string(status) +
         "</title></head>\n<body>\n<h1>" + std::to_string(status) + "</h1>\n<p>" + HtmlEscape(reason) +
         "</p>\n<p><a href=\"/\">Search page</a></p>\n</body>\n</html>\n";
}

std::string RenderPage(const PageTemplate& page, const std::string& content) {
  return page.before + content + page.after;
}

std::string FormatSize(uint32_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* const units[] = {"KB", "MB", "GB"};
  double value = bytes / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 2) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace mvweb
