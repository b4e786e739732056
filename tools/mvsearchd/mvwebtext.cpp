#include "tools/mvsearchd/mvwebtext.h"

#include "tools/common/mvutf8.h"

namespace mvweb {
namespace {

// Splits "\\MACHINE\share\dir\" (or "/pub/dir/") at its separators and appends each non-empty
// segment encoded, each behind a '/'.
void AppendSegments(std::string& url, std::string_view path, char separator) {
  size_t start = 0;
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
        if ((static_cast<uint8_t>(ch) < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') || ch == 0x7F)
          out += "&#xFFFD;";
        else
          out += ch;
    }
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

std::string HitUrl(std::string_view path) {
  constexpr std::string_view kFtp = "ftp://";
  if (path.substr(0, kFtp.size()) == kFtp) {
    const std::string_view rest = path.substr(kFtp.size());
    const std::string_view address = rest.substr(0, rest.find('/'));
    bool plain = !address.empty();
    for (const char ch : address) plain = plain && ((ch >= '0' && ch <= '9') || ch == '.' || ch == ':');
    std::string url = "ftp://" + (plain ? std::string(address) : UrlEncode(address));
    AppendSegments(url, rest.substr(address.size()), '/');
    return url;
  }
  std::string url = "file:/";
  AppendSegments(url, path, '\\');
  return url;
}

}  // namespace mvweb
