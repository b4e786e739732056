/*
 * Builds the HTML of the search page as strings. A template is split once into the text before and
 * after the insertion point, and RenderPage joins the two around finished content. RenderForm
 * carries the style sheet and RenderResults the copy script, so a page showing hits needs both
 * pieces. Text from queries and hits is escaped or highlighted where it enters the markup; the
 * joining functions escape nothing. Links to other pages or narrower searches come from a changed
 * copy of the current query, which keeps the user's other choices.
 */
#include "tools/mvsearchd/mvwebpage.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "platform/file_handle.h"
#include "store/mvcategories.h"
#include "tools/mvsearchd/mvwebtext.h"
#include "tools/search/mvsearchcore.h"

namespace mvweb {
namespace {

// Must contain the results marker, since it is split by the same function as an operator's
// template.
const char kBuiltInPage[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>MoravelSearch</title>\n"
    "<link rel=\"search\" type=\"application/opensearchdescription+xml\" href=\"/opensearch.xml\" title=\"MoravelSearch\">\n"
    "<style>body{font-family:sans-serif;margin:2em;color:#222}</style>\n</head>\n<body>\n<h1>MoravelSearch</h1>\n<!-- results -->\n</body>\n</html>\n";

// Returns the offset of the first match or npos. The casts matter: tolower is undefined for
// negative values, which bytes of UTF-8 text can be where char is signed.
size_t FindNoCase(const std::string& text, const std::string& needle) {
  const auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it == text.end() ? std::string::npos : static_cast<size_t>(it - text.begin());
}

// The link comes back already escaped for an href; escaping it again would spoil the "&" between
// its parameters.
std::string PageLink(const WebQuery& query, uint32_t page) { return HtmlEscape(SearchLink(query, page)); }

// The style of the results. Every rule is inside :where(), so it weighs nothing: any rule of the
// operator's template wins over it, wherever the template puts it.
const char kStyle[] =
    "<style>"
    ":where(.mv-results){overflow-wrap:anywhere;max-width:60em}"
    ":where(.mv-form){display:flex;flex-wrap:wrap;gap:.4em;align-items:center;max-width:100%}"
    ":where(.mv-form input[type=search]){flex:1 1 14em;min-width:0;max-width:100%;font-size:1em;padding:.3em}"
    ":where(.mv-hits){padding-left:1.6em}"
    ":where(.mv-hit){margin:.7em 0}"
    ":where(.mv-name){font-weight:bold}"
    ":where(.mv-size,.mv-machine){color:#555;margin-left:.4em}"
    ":where(.mv-exception){color:#060}"
    ":where(.mv-offline){color:#b00;margin-left:.4em}"
    ":where(.mv-where,.mv-open){font-size:.9em}"
    ":where(.mv-folder){font-family:monospace;color:#333}"
    ":where(.mv-url){color:#06c;word-break:break-all}"
    ":where(.mv-copy){font-size:.8em;margin-left:.4em}"
    ":where(.mv-hits mark){background:#fe8;color:inherit}"
    ":where(.mv-pages a,.mv-pages strong){margin-right:.5em}"
    ":where(.mv-disabled){color:#b00}"
    ":where(.mv-scope){margin:.3em 0}"
    "</style>\n";

// The copy buttons: the clipboard where the browser allows it (a secure page, or localhost),
// otherwise a selected text field's copy.
const char kCopyScript[] =
    "<script>\n"
    "document.addEventListener('click',function(e){\n"
    "var b=e.target.closest&&e.target.closest('.mv-copy');if(!b)return;\n"
    "var t=b.getAttribute('data-copy');\n"
    "function done(){b.textContent='Copied';setTimeout(function(){b.textContent='Copy';},1500);}\n"
    "function field(){var a=document.createElement('textarea');a.value=t;a.style.position='fixed';"
    "a.style.opacity='0';document.body.appendChild(a);a.select();"
    "try{if(document.execCommand('copy'))done();}catch(x){}document.body.removeChild(a);}\n"
    "if(navigator.clipboard&&window.isSecureContext){navigator.clipboard.writeText(t).then(done,field);}else{field();}\n"
    "});\n"
    "</script>\n";

// The text travels in the data-copy attribute, which the click handler of kCopyScript reads. One
// listener on the document serves each button, so the buttons need no script of their own.
std::string CopyButton(const std::string& text) {
  return "<button type=\"button\" class=\"mv-copy\" data-copy=\"" + HtmlEscape(text) + "\">Copy</button>";
}

// Renders one list item. The words are split once by the caller and passed in, so they are not
// split again for each hit.
std::string RenderHit(const WebQuery& query, const std::vector<std::string>& words, const WebHit& hit) {
  // The path up to the start of the name, with its closing separator: for \\ROADPC\pub\song.mp3
  // and nameAt 13 this is \\ROADPC\pub\.
  const std::string folder = hit.path.substr(0, std::min(hit.nameAt, hit.path.size()));
  const std::string url = HitUrl(hit.path, hit.ftpServer);
  const std::string urlText = HitUrlText(hit.path, hit.ftpServer);
  // The folder link drops the words, so it lists what lies in the folder and not just the matches.
  // The machine link below keeps them and narrows the same search. Both start at page 1, because
  // the current page number means nothing in another result list.
  WebQuery inFolder = query;
  inFolder.text.clear();
  inFolder.folder = folder;
  WebQuery onMachine = query;
  onMachine.machine = hit.machine;
  std::string out = "<li class=\"mv-hit\">";
  out += "<div class=\"mv-top\"><a class=\"mv-name\" href=\"" + HtmlEscape(url) + "\">" + HighlightHtml(hit.name, words) +
         "</a>";
  out += " <span class=\"mv-size\" title=\"" + std::to_string(hit.size) + " bytes\">" + FormatSize(hit.size) + "</span>";
  out += " <a class=\"mv-machine\" href=\"" + PageLink(onMachine, 1) + "\" title=\"Only this machine\">" +
         HtmlEscape(hit.machine) + "</a>";
  if (!hit.exceptionName.empty())
    out += " <span class=\"mv-exception\">(" + HtmlEscape(hit.exceptionName) + ")</span>";
  if (!hit.online) out += " <span class=\"mv-offline\">offline</span>";
  out += "</div>\n";
  // Where it lies: the folder (a search within it) and its text to copy; for a share the
  // \\MACHINE\share\folder\ that Windows opens, for an FTP site the file's ftp:// address.
  const std::string folderText = hit.ftp ? HitUrlText(folder, hit.ftpServer) : folder;
  // The folder is highlighted only when the hit is marked byFolder; otherwise words that happen to
  // occur in it would look like the reason for the hit. The copy button gives the folder for a
  // share, but the address of the file itself for an FTP site.
  out += "<div class=\"mv-where\"><a class=\"mv-folder\" href=\"" + PageLink(inFolder, 1) +
         "\" title=\"Files in this folder\">" +
         (hit.byFolder ? HighlightHtml(folderText, words) : HtmlEscape(folderText)) + "</a> " +
         CopyButton(hit.ftp ? urlText : folder) + "</div>\n";
  out += "<div class=\"mv-open\"><a class=\"mv-url\" href=\"" + HtmlEscape(url) + "\">" + HtmlEscape(urlText) + "</a></div>";
  return out + "</li>\n";
}

// Renders a window of up to ten page numbers with Previous and Next around it. A single page gets
// no links, unless the query asks for a page beyond it and needs a way back.
std::string RenderPaging(const WebQuery& query, uint64_t total) {
  // Capped at kMaxPage, so no link leads past the last page that can be asked for.
  const uint64_t pages = std::min<uint64_t>((total + kHitsPerPage - 1) / kHitsPerPage, kMaxPage);
  if (pages <= 1 && query.page <= 1) return {};
  const uint32_t current = query.page;
  // A page past the last one shows the way back to the last one.
  const uint64_t shown = std::min<uint64_t>(std::max<uint64_t>(current, 1), std::max<uint64_t>(pages, 1));
  // Five pages before the shown one and four after it: page 12 of 40 gives 7 to 16. Near the start
  // the window stays at 1 to 10, and near the end it gets shorter, page 12 of 12 giving 7 to 12.
  const uint64_t first = shown > 5 ? shown - 5 : 1;
  const uint64_t end = std::min<uint64_t>(pages, first + 9);
  std::string out = "<p class=\"mv-pages\">";
  if (current > 1) {
    // On page 20 of 3 this is min(19, 3) = 3, the last real page. With no pages at all it is 1.
    const auto previous = static_cast<uint32_t>(std::min<uint64_t>(current - 1, std::max<uint64_t>(pages, 1)));
    out += "<a class=\"mv-prev\" rel=\"prev\" href=\"" + PageLink(query, previous) + "\">Previous</a>";
  }
  for (uint64_t p = first; p <= end; ++p) {
    const auto page = static_cast<uint32_t>(p);
    if (page == current)
      out += "<strong>" + std::to_string(page) + "</strong>";
    else
      out += "<a href=\"" + PageLink(query, page) + "\">" + std::to_string(page) + "</a>";
  }
  if (current < pages) out += "<a class=\"mv-next\" rel=\"next\" href=\"" + PageLink(query, current + 1) + "\">Next</a>";
  return out + "</p>\n";
}

// The arguments go into the markup unescaped, so pass literals only, not text from a request.
std::string Checkbox(const char* name, const char* id, bool on, const char* label) {
  return std::string("<label><input type=\"checkbox\" name=\"") + name + "\" id=\"" + id + "\" value=\"1\"" +
         (on ? " checked" : "") + "> " + label + "</label>\n";
}

}  // namespace

// Cuts at the first marker; a later one stays in the second half as an ordinary comment. The
// marker itself is removed.
PageTemplate SplitTemplate(const std::string& text) {
  PageTemplate page;
  page.builtIn = false;
  size_t at = text.find(kResultsMarker);
  size_t skip = std::char_traits<char>::length(kResultsMarker);
  if (at == std::string::npos) {
    at = FindNoCase(text, "</body>");
    // Nothing is skipped here: "</body>" has to stay in the second half to close the page. With
    // neither found, the cut is at the end and the second half is empty.
    skip = 0;
    if (at == std::string::npos) at = text.size();
  }
  page.before = text.substr(0, at);
  page.after = text.substr(at + skip);
  return page;
}

PageTemplate BuiltInTemplate() {
  PageTemplate page = SplitTemplate(kBuiltInPage);
  // SplitTemplate clears the flag, so it has to be set after the split.
  page.builtIn = true;
  return page;
}

// Does not fail: each problem ends in the built-in page. A missing file is passed over in silence,
// as running without a template is a normal setup; a file that is too large or unreadable is
// reported on stderr.
PageTemplate LoadTemplate(const std::string& path) {
  // Read only as a regular file: a named pipe or a device under the name would hold the start.
  std::string text;
  const mvplat::RegularFileRead read = mvplat::ReadRegularFile(path.c_str(), kMaxTemplateBytes, &text);
  if (read.ok) return SplitTemplate(text);
  if (read.error == EFBIG)
    std::fprintf(stderr, "mvsearchd: %s is larger than %zu bytes; the built-in page is used\n", path.c_str(),
                 kMaxTemplateBytes);
  else if (read.error != ENOENT)
    std::fprintf(stderr, "mvsearchd: %s cannot be read (%s); the built-in page is used\n", path.c_str(),
                 read.Problem().c_str());
  return BuiltInTemplate();
}

// The form is sent with GET, so a search is an address that can be kept or shared. It carries no
// page number, so a new search begins at the first page.
std::string RenderForm(const WebQuery& query) {
  std::string out = std::string(kStyle) +
      "<link rel=\"search\" type=\"application/opensearchdescription+xml\" href=\"/opensearch.xml\" title=\"MoravelSearch\">\n"
      "<form class=\"mv-form\" action=\"/search\" method=\"get\" role=\"search\">\n"
      "<input type=\"search\" name=\"q\" id=\"mv-q\" maxlength=\"200\" placeholder=\"Words of a file or folder name\" value=\"" +
      HtmlEscape(query.text) + "\">\n<select name=\"c\" id=\"mv-c\">\n<option value=\"\">all categories</option>\n";
  // When no category matches the query, no option is marked selected and the browser shows the
  // first one, "all categories".
  for (const MvCategory& category : kCategories) {
    out += "<option value=\"" + std::string(category.name) + "\"" + (query.category == category.id ? " selected" : "") +
           ">" + category.name + "</option>\n";
  }
  out += "</select>\n<select name=\"sort\" id=\"mv-sort\">\n";
  for (const WebSort sort : {WebSort::kDatabase, WebSort::kName, WebSort::kSize, WebSort::kMachine}) {
    // Indexed by the value of the WebSort constant, so the labels must stand in the order of that
    // enum. A new sort order needs an entry both here and in the loop's list.
    static const char* const kLabels[] = {"database order", "by name", "by size (largest first)", "by machine"};
    out += std::string("<option value=\"") + SortParam(sort) + "\"" + (query.sort == sort ? " selected" : "") + ">" +
           kLabels[static_cast<int>(sort)] + "</option>\n";
  }
  out += "</select>\n";
  // An unticked box sends nothing: the hidden 0 before it says the form was sent.
  out += "<input type=\"hidden\" name=\"folders\" value=\"0\">" + Checkbox("folders", "mv-folders", query.folders, "folders too");
  out += Checkbox("online", "mv-online", query.onlineOnly, "online only");
  // Hidden fields carry the folder and machine into the next search, which would otherwise
  // silently widen to everything.
  if (!query.folder.empty()) out += "<input type=\"hidden\" name=\"in\" value=\"" + HtmlEscape(query.folder) + "\">\n";
  if (!query.machine.empty()) out += "<input type=\"hidden\" name=\"m\" value=\"" + HtmlEscape(query.machine) + "\">\n";
  out += "<button type=\"submit\" id=\"mv-go\">Search</button>\n</form>\n";
  // The scope the hidden fields keep, each with a link that drops it.
  if (!query.folder.empty()) {
    // Only the folder is cleared in the copy, so a machine scope survives this link, and the other
    // way round below.
    WebQuery all = query;
    all.folder.clear();
    out += "<p class=\"mv-scope\">In <span class=\"mv-folder\">" + HtmlEscape(query.folder) + "</span> <a href=\"" +
           PageLink(all, 1) + "\">(everywhere)</a></p>\n";
  }
  if (!query.machine.empty()) {
    WebQuery all = query;
    all.machine.clear();
    out += "<p class=\"mv-scope\">On <span class=\"mv-machine\">" + HtmlEscape(query.machine) + "</span> <a href=\"" +
           PageLink(all, 1) + "\">(every machine)</a></p>\n";
  }
  return out;
}

// Puts together the count line, then the list or a reason for its absence, then the paging links
// and the copy script. The script is added even when there are no hits.
std::string RenderResults(const WebQuery& query, const WebResults& results) {
  const std::vector<std::string> words = mvsearch::SplitWords(query.text);
  // At least 1, so the count line cannot read "of 0"; the same cap as in RenderPaging keeps the
  // two in step.
  const uint64_t pages = std::max<uint64_t>(1, std::min<uint64_t>((results.total + kHitsPerPage - 1) / kHitsPerPage, kMaxPage));
  char took[32];
  // Times between 0 and 1 ms are shown as 1, so a search of 0.3 ms does not read as taking none.
  std::snprintf(took, sizeof took, "%.0f", results.elapsedMs < 1 && results.elapsedMs > 0 ? 1.0 : results.elapsedMs);
  std::string out = "<div class=\"mv-results\">\n<p class=\"mv-count\">";
  if (results.total == 0)
    out += "No files found";
  else
    out += std::to_string(results.total) + (results.total == 1 ? " file found" : " files found");
  out += std::string(" in ") + took + " ms";
  if (results.total > kHitsPerPage) out += ", page " + std::to_string(query.page) + " of " + std::to_string(pages);
  out += "</p>\n";
  if (!results.hits.empty()) {
    // Numbers the list across pages: with 50 hits a page, page 3 starts at 2 * 50 + 1 = 101. Pages
    // count from 1, and page 0 must not get here. The widening before the multiplication keeps
    // large page numbers from overflowing.
    const uint64_t start = static_cast<uint64_t>(query.page - 1) * kHitsPerPage + 1;
    out += "<ol class=\"mv-hits\" start=\"" + std::to_string(start) + "\">\n";
    for (const WebHit& hit : results.hits) out += RenderHit(query, words, hit);
    out += "</ol>\n";
  } else if (results.sortCut) {
    // Tested before the total, because a cut list can also have a total above 0 and would then get
    // the vaguer message below.
    out += "<p class=\"mv-empty-page\">Sorted hits are shown for the first 2000 pages only.</p>\n";
  } else if (results.total > 0) {
    out += "<p class=\"mv-empty-page\">This page holds no files.</p>\n";
  }
  return out + RenderPaging(query, results.total) + kCopyScript + "</div>\n";
}

// A fragment to be placed into a page, like the next one, whereas RenderErrorPage returns a whole
// document.
std::string RenderDisabledNotice() {
  return "<p class=\"mv-disabled\">Searching is disabled while the search databases are being rebuilt. "
         "Please try again in a few minutes.</p>\n";
}

std::string RenderUnavailableNotice() {
  return "<p class=\"mv-disabled\">The search databases are not available right now. "
         "Please try again later.</p>\n";
}

// Does not use the operator's template. The reason is escaped, so it may quote text from the
// request.
std::string RenderErrorPage(int status, const std::string& reason) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + std::to_string(status) +
         "</title></head>\n<body>\n<h1>" + std::to_string(status) + "</h1>\n<p>" + HtmlEscape(reason) +
         "</p>\n<p><a href=\"/\">Search page</a></p>\n</body>\n</html>\n";
}

// The content goes in as it stands, so it must be finished HTML with its text already escaped.
std::string RenderPage(const PageTemplate& page, const std::string& content) {
  return page.before + content + page.after;
}

// The addresses have to be absolute, because the browser uses them later from outside the page;
// that is why the host is passed in. The braces of {searchTerms} are literal: the browser puts the
// typed words there.
std::string RenderOpenSearch(const std::string& host) {
  const std::string base = "http://" + HtmlEscape(host);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">\n"
         "<ShortName>MoravelSearch</ShortName>\n"
         "<Description>Files on the machines of the LAN</Description>\n"
         "<InputEncoding>UTF-8</InputEncoding>\n"
         "<Url type=\"text/html\" method=\"get\" template=\"" + base + "/search?q={searchTerms}\"/>\n"
         "<Url type=\"application/json\" method=\"get\" template=\"" + base + "/api/search?q={searchTerms}\"/>\n"
         "<Url type=\"application/opensearchdescription+xml\" rel=\"self\" template=\"" + base + "/opensearch.xml\"/>\n"
         "</OpenSearchDescription>\n";
}

// Works in steps of 1024 with one decimal: 1536 gives 1536 / 1024 = "1.5 KB". Below 1024 the exact
// count is shown, with "byte" for 1 alone.
std::string FormatSize(uint32_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* const units[] = {"KB", "MB", "GB"};
  double value = bytes / 1024.0;
  int unit = 0;
  // Stops at the last unit, so the index stays inside the array. The largest 32-bit size comes out
  // as "4.0 GB".
  while (value >= 1024.0 && unit < 2) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace mvweb
