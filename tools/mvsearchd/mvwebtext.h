#pragma once
// Escaping of texts that come from the databases (file names, paths, machine names) for the page,
// its links and the JSON answer. The bytes are first made valid UTF-8 as all the tools read them
// (tools/common/mvutf8.h: a byte outside a valid sequence is the Latin-1 character of its number).
#include <cstdint>
#include <string>
#include <string_view>

namespace mvweb {

// Text for HTML content and quoted attribute values: & < > " ' become references; control
// characters other than tab and line breaks become U+FFFD.
std::string HtmlEscape(std::string_view bytes);

// One URL component (path segment or query value), percent-encoded as UTF-8: everything but
// A-Z a-z 0-9 - . _ ~ is encoded.
std::string UrlEncode(std::string_view bytes);

// A JSON string literal with its quotes.
std::string JsonString(std::string_view bytes);

// The link of a hit's full path, every segment encoded: a share path "\\MACHINE\share\dir\name"
// becomes file://MACHINE/share/dir/name, an FTP path "ftp://ADDRESS/dir/name" keeps its address
// (when it is a plain address with perhaps a port; anything else is encoded as well).
std::string HitUrl(std::string_view path);

}  // namespace mvweb
