#include "tools/mvsearchd/mvwebtext.h"

#include <cstdio>

namespace mvweb {
namespace {

// Length of the valid UTF-8 sequence at the start of s (1 to 4), or 0 when there is none.
size_t ValidSequenceLength(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return 1;
  size_t length = 0;
  uint32_t min = 0;
  uint32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, min = 0x80, cp = b0 & 0x1Fu;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, min = 0x800, cp = b0 & 0x0Fu;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3Fu);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not valid UTF-8.
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return length;
}

void AppendLatin1(std::string& out, uint8_t byte) {
  out += static_cast<char>(0xC0 | byte >> 6);
  out += static_cast<char>(0x80 | (byte & 0x3F));
}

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

std::string ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = ValidSequenceLength(bytes.substr(i));
    if (length == 0) {
      AppendLatin1(out, static_cast<uint8_t>(bytes[i]));
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view bytes) {
  const std::string text = ToUtf8(bytes);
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
  const std::string text = ToUtf8(bytes);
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
  const std::string text = ToUtf8(bytes);
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (const char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<uint8_t>(ch) < 0x20 || ch == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<uint8_t>(ch)));
          out += escape;
        } else if (ch == '<') {
          out += "\\u003c";  // harmless inside any page that embeds the answer
        } else {
          out += ch;
        }
    }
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
