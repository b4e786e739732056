/*
 * Bounded text handling for fixed fields and untrusted-looking bytes: strnlen limits how far a
 * field is read, and vsnprintf's result tells whether a text was cut. FormatInto only gathers its
 * arguments for FormatIntoV. EscapeForMarkup sends the stretches between ampersands through
 * EscapeControls and doubles the ampersands itself.
 */
#include "platform/text.h"

#include <cstdio>
#include <cstring>

namespace mvplat {

size_t FieldLength(const char* field, size_t fieldSize) { return strnlen(field, fieldSize); }

bool CopyField(char* dst, size_t dstSize, const char* src, size_t srcSize) {
  if (dstSize == 0) return false;
  const size_t len = strnlen(src, srcSize);
  // One byte is held back for the NUL: with dstSize 4, "abcd" gives n = 3, so "abc" and false.
  const size_t n = len < dstSize - 1 ? len : dstSize - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return n == len;
}

void FillField(char* field, size_t fieldSize, const char* text) {
  const size_t len = strnlen(text, fieldSize);
  std::memcpy(field, text, len);
  std::memset(field + len, 0, fieldSize - len);
}

bool FormatIntoV(char* buf, size_t size, const char* format, va_list args) {
  if (size == 0) return false;
  const int n = std::vsnprintf(buf, size, format, args);
  // vsnprintf returns the length the whole text needs without its NUL, so a result equal to size
  // is already cut.
  return n >= 0 && static_cast<size_t>(n) < size;
}

bool FormatInto(char* buf, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = FormatIntoV(buf, size, format, args);
  va_end(args);
  return ok;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // As a signed char, a UTF-8 byte would be negative and pass for a control character.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeForMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t amp = text.find('&', at);
    out += EscapeControls(text.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at));
    if (amp == std::string_view::npos) break;
    out += "&&";
    at = amp + 1;
  }
  return out;
}

}  // namespace mvplat
