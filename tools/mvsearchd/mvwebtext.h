#pragma once
// Escaping of texts that come from the databases (file names, paths, machine names) for the page,
// its links and the JSON answer. The bytes are first made valid UTF-8 as all the tools read them
// (tools/common/mvutf8.h: a byte outside a valid sequence is the Latin-1 character of its number).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mvweb {

// Text for HTML content and quoted attribute values: & < > " ' become references; control
// characters other than tab and line breaks become U+FFFD.
std::string HtmlEscape(std::string_view bytes);

// One URL component (path segment or query value), percent-encoded as UTF-8: everything but
// A-Z a-z 0-9 - . _ ~ is encoded.
std::string UrlEncode(std::string_view bytes);

// The text HTML-escaped as HtmlEscape does, every place where one of the words occurs (compared as
// the search compares, tools/search/mvcasefold.h) inside <mark>...</mark>. Marks begin and end on
// whole characters, so the escaping around them is that of the whole text.
std::string HighlightHtml(std::string_view bytes, const std::vector<std::string>& words);

// A JSON string literal with its quotes.
std::string JsonString(std::string_view bytes);

// The link of a hit's full path, every segment encoded: a share path "\\MACHINE\share\dir\name"
// becomes smb://MACHINE/share/dir/name (what Linux file managers and macOS open), an FTP path
// "ftp://ADDRESS/dir/name" ftp://SERVER/dir/name, where SERVER is ftpServer ("host:port" of the
// site's entry) when given, else the path's address. A server that is not a plain address or
// name with perhaps a port is encoded as well.
std::string HitUrl(std::string_view path, std::string_view ftpServer = {});
// The same link as a person reads it: nothing encoded (the bytes made valid UTF-8; the page
// escapes it as any text).
std::string HitUrlText(std::string_view path, std::string_view ftpServer = {});

}  // namespace mvweb
