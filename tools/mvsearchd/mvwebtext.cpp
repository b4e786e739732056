/*
 * Turns bytes taken from file names and paths into text that can stand in HTML, URLs and JSON.
 * Escaping and percent-encoding first pass the bytes through ToUtf8 and then work byte by byte,
 * which leaves the ASCII tests unaffected by multi-byte characters. Highlighting searches a folded
 * copy, maps each match back to the original bytes and escapes the marked and unmarked runs
 * separately. Both hit links share one builder, whose flag chooses between encoded segments and
 * readable text.
 */
#include "tools/mvsearchd/mvwebtext.h"

#include <algorithm>

#include "tools/common/mvutf8.h"
#include "tools/search/mvcasefold.h"

namespace mvweb {
namespace {

// Splits "\\MACHINE\share\dir\" (or "/pub/dir/") at its separators and appends each non-empty
// segment encoded, each behind a '/'.
void AppendSegments(std::string& url, std::string_view path, char separator) {
  size_t start = 0;
  // A trailing separator leaves start equal to the size: that last round finds an empty segment,
  // appends nothing and ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(separator, start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) url += "/" + UrlEncode(path.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::string HtmlEscape(std::string_view bytes) {
  const std::string text = mvtool::ToUtf8(bytes);
  std::string out;
  out.reserve(text.size() + 16);
  for (const char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed,
        // and every non-ASCII character would be replaced.
        if ((static_cast<uint8_t>(ch) < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') || ch == 0x7F)
          out += "&#xFFFD;";
        else
          out += ch;
    }
  }
  return out;
}

std::string HighlightHtml(std::string_view bytes, const std::vector<std::string>& words) {
  // The folded text, and for each of its bytes where the character it came from begins.
  std::string folded;
  std::vector<size_t> origin;
  for (size_t i = 0; i < bytes.size();) {
    // An invalid byte has sequence length 0; counting it as 1 keeps the loop moving.
    const size_t length = std::max<size_t>(1, mvtool::Utf8SequenceLength(bytes, i));
    mvsearch::FoldText(bytes.substr(i, length), folded);
    // Gives i to just the bytes this fold added, none if the character was dropped. "Straße" folds
    // to "strasse" with origins 0 1 2 3 4 4 6.
    origin.resize(folded.size(), i);
    i += length;
  }
  // Lets origin[end] be read when a match ends the folded text.
  origin.push_back(bytes.size());
  std::vector<bool> marked(bytes.size(), false);
  for (const std::string& word : words) {
    const std::string w = mvsearch::Folded(word);
    // An empty word would match at 0, and origin[end - 1] below would then read before the start.
    if (w.empty()) continue;
    for (size_t at = mvsearch::FindFolded(folded, w); at != std::string::npos; at = mvsearch::FindFolded(folded, w, at + 1)) {
      // From the character of its first byte to the end of the character of its last.
      size_t end = at + w.size();
      while (end < folded.size() && origin[end] == origin[end - 1]) ++end;
      // "stras" in "Straße" ends at folded 5, inside the ß; end moves to 6, so bytes 0 to 5 are
      // marked.
      for (size_t b = origin[at]; b < origin[end]; ++b) marked[b] = true;
    }
  }
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t j = i;
    while (j < bytes.size() && marked[j] == marked[i]) ++j;
    if (marked[i]) out += "<mark>";
    out += HtmlEscape(bytes.substr(i, j - i));
    if (marked[i]) out += "</mark>";
    i = j;
  }
  return out;
}

std::string UrlEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  const std::string text = mvtool::ToUtf8(bytes);
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto b = static_cast<uint8_t>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += ch;
    } else {
      out += '%';
      // High nibble first: é is C3 A9 and becomes %C3%A9.
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string JsonString(std::string_view bytes) {
  std::string out = "\"";
  for (const char ch : mvtool::JsonEscape(bytes)) {
    if (ch == '<')
      out += "\\u003c";  // harmless inside any page that embeds the answer
    else
      out += ch;
  }
  return out + "\"";
}

namespace {

// Lets the colon of "host:21" stay as it is, where UrlEncode would give "host%3A21".
bool PlainServer(std::string_view server) {
  bool plain = !server.empty();
  for (const char ch : server)
    plain = plain && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '.' ||
                      ch == '-' || ch == ':');
  return plain;
}

std::string MakeHitUrl(std::string_view path, std::string_view ftpServer, bool encoded) {
  constexpr std::string_view kFtp = "ftp://";
  if (path.substr(0, kFtp.size()) == kFtp) {
    const std::string_view rest = path.substr(kFtp.size());
    // With no slash, find gives npos: the address is all of rest and serverPath is empty.
    const std::string_view address = rest.substr(0, rest.find('/'));
    const std::string_view server = ftpServer.empty() ? address : ftpServer;
    const std::string_view serverPath = rest.substr(address.size());
    if (!encoded) return "ftp://" + mvtool::ToUtf8(server) + mvtool::ToUtf8(serverPath);
    std::string url = "ftp://" + (PlainServer(server) ? std::string(server) : UrlEncode(server));
    AppendSegments(url, serverPath, '/');
    return url;
  }
  if (!encoded) {
    std::string text = "smb://" + mvtool::ToUtf8(path.substr(path.substr(0, 2) == "\\\\" ? 2 : 0));
    for (char& ch : text)
      if (ch == '\\') ch = '/';
    return text;
  }
  // One slash here, since AppendSegments puts the second before the machine name.
  std::string url = "smb:/";
  AppendSegments(url, path, '\\');
  return url;
}

}  // namespace

std::string HitUrl(std::string_view path, std::string_view ftpServer) { return MakeHitUrl(path, ftpServer, true); }

std::string HitUrlText(std::string_view path, std::string_view ftpServer) {
  return MakeHitUrl(path, ftpServer, false);
}

}  // namespace mvweb
