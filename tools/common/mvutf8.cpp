/*
 * Turns bytes of uncertain encoding into text that can go to a terminal or into JSON.
 * Utf8SequenceLength is the one judge of what counts as UTF-8; ToUtf8 walks the input with it and
 * converts each byte it rejects, and JsonEscape works on ToUtf8's result. HasControls is a quick
 * test on the raw bytes and decodes nothing.
 */
#include "tools/common/mvutf8.h"

#include <cstdio>
#include <cstring>

#include "platform/text.h"

namespace mvtool {

// i must be below text.size(). The lead byte fixes the length, its own value bits, and the least
// code point that needs that length.
size_t Utf8SequenceLength(std::string_view text, size_t i, uint32_t* codePoint) {
  const auto lead = static_cast<uint8_t>(text[i]);
  size_t length;
  uint32_t value;
  uint32_t least;
  if (lead < 0x80) {
    length = 1, value = lead, least = 0;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1Fu, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0Fu, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto b = static_cast<uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    value = value << 6 | (b & 0x3Fu);
  }
  // The least value catches overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and so
  // belongs in one byte.
  if (value < least || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
  if (codePoint != nullptr) *codePoint = value;
  return length;
}

std::string ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = Utf8SequenceLength(bytes, i);
    if (length == 0) {
      // ASCII bytes are valid sequences, so b is at least 0x80 here and fits two bytes: E9 becomes
      // C3 A9. Only one byte is consumed, so a valid sequence right after it is still recognised.
      const auto b = static_cast<uint8_t>(bytes[i++]);
      out += static_cast<char>(0xC0 | b >> 6);
      out += static_cast<char>(0x80 | (b & 0x3F));
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string EscapeControls(std::string_view text) { return mvplat::EscapeControls(text); }

std::string JsonEscape(std::string_view bytes) {
  std::string out;
  for (const char c : ToUtf8(bytes)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: bytes of a multibyte character would be negative
        // and pass as controls.
        if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<uint8_t>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

bool HasControls(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  size_t i = 0;
  for (; text.size() - i >= 8; i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // Subtracting 0x20 sets the high bit of a small byte (09 becomes E9), and ~word drops bytes
    // that had it already, such as C3. A borrow can mark a neighbour wrongly, but only when a
    // lower byte really is small.
    const uint64_t below = (word - kOnes * 0x20) & ~word & kHighs;  // some byte below 0x20
    const uint64_t del = word ^ (kOnes * 0x7F);                       // 0 where a byte is 0x7F
    // i stays at the start of this word, so the byte loop below finds the control character.
    if ((below | ((del - kOnes) & ~del & kHighs)) != 0) break;
  }
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace mvtool
