#pragma once
// Case-blind matching of file names, aware of UTF-8: every letter is folded to its small form code
// point by code point (ASCII, Latin-1, Latin Extended-A and Additional, Greek, Cyrillic, Armenian,
// fullwidth Latin). A fold never crosses between ASCII and the rest (the Kelvin sign stays itself),
// so an ASCII word matches exactly where its letters match byte for byte, whatever case. Bytes that
// are not valid UTF-8 (names from an FTP site may be Latin-1) are kept as they are.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mvsearch {

// The small form of one code point (itself when it has none).
uint32_t FoldCodePoint(uint32_t cp);
// Appends the folded form of text to out.
void FoldText(std::string_view text, std::string& out);
inline std::string Folded(std::string_view text) {
  std::string out;
  FoldText(text, out);
  return out;
}
inline bool IsAscii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace mvsearch

namespace mvsearch {

// Position of the first occurrence at or after from of word (ASCII, small letters) in
// text[0..size), ASCII letters compared case-blind; size when there is none. Reads only inside
// text.
size_t FindAsciiCaseless(const uint8_t* text, size_t size, size_t from, std::string_view word);

}  // namespace mvsearch
