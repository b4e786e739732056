#pragma once
// The search page: the operator's template with the search form and the results put in at its
// marker, and the built-in pages (no template, errors).
//
// The marker is the HTML comment kResultsMarker, "<!-- results -->", written anywhere in the body
// of data/SearchTemplate.html. A template without it gets the form and results right before its
// "</body>" (any case), or at its end when it has none. Without a template a plain built-in page
// is used.
#include <cstddef>
#include <string>

#include "tools/mvsearchd/mvwebquery.h"
#include "tools/mvsearchd/mvwebsource.h"

namespace mvweb {

inline constexpr const char* kResultsMarker = "<!-- results -->";
// A template larger than this is not used (the built-in page is served instead).
constexpr size_t kMaxTemplateBytes = 1 << 20;

struct PageTemplate {
  std::string before;  // everything up to the marker
  std::string after;   // everything behind it
  bool builtIn = true;
};

// The template split at its marker (or before </body>, or at its end).
PageTemplate SplitTemplate(const std::string& text);
// The built-in page, split at its marker.
PageTemplate BuiltInTemplate();
// Reads the template file; the built-in page when it is missing, unreadable or too large.
PageTemplate LoadTemplate(const std::string& path);

// The search form, filled in with the query.
std::string RenderForm(const WebQuery& query);
// The hit count, the hits of the page and the links to the other pages.
std::string RenderResults(const WebQuery& query, const WebResults& results);
// The notice shown while the databases are rebuilt.
std::string RenderDisabledNotice();
// The notice shown while no console publishes the databases.
std::string RenderUnavailableNotice();
// A small page for a refused request.
std::string RenderErrorPage(int status, const std::string& reason);

std::string RenderPage(const PageTemplate& page, const std::string& content);

// The OpenSearch description that lets a browser add the page to its search bar; host is
// "address:port" as the client reached the page.
std::string RenderOpenSearch(const std::string& host);

// "512 bytes", "1.5 KB", "3.2 MB", "1.1 GB".
std::string FormatSize(uint32_t bytes);

}  // namespace mvweb
