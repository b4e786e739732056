#pragma once
// Case-blind matching of file names, aware of UTF-8 (Debian's utf8proc): query words and names are
// folded alike, code point by code point, to their canonical decomposition with full Unicode case
// folding (so a composed and a decomposed form, NFC and NFD, fold the same; ß folds to ss, final
// sigma to sigma), and the dot above after i or j is dropped (İstanbul folds to istanbul). A word
// matches where its folded form occurs in the folded name and no combining mark follows it (cafe
// does not match café in either form). Bytes that are not valid UTF-8 (names from an FTP site may
// be Latin-1) are kept as they are.
//
// Pure ASCII folds to its small letters: an ASCII word is found in an ASCII name byte for byte
// (FindAsciiCaseless). A name with other characters can match an ASCII word its bytes do not hold
// only through a code point that MakesAscii.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mvsearch {

// Appends the folded form of one code point (after what out holds already).
void FoldCodePointInto(uint32_t cp, std::string& out);
// Whether the code point's fold puts an ASCII character no mark follows into a text (or is the
// dot above that the fold drops).
bool MakesAscii(uint32_t cp);
// Whether the text holds such a code point.
bool HoldsAsciiMaker(std::string_view text);
// Position of the first match of a folded word in a folded text at or after from (no combining
// mark right behind it); npos when there is none.
size_t FindFolded(std::string_view folded, std::string_view word, size_t from = 0);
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

// The places where a name may match an ASCII word, found in one pass over a text: where the word
// (small letters) begins, ASCII letters compared case-blind (as FindAsciiCaseless), and where a
// character that MakesAscii begins (valid UTF-8). Reads only inside the text; thread-safe.
class MvCandidateFinder {
 public:
  explicit MvCandidateFinder(std::string_view word);
  // The first place p with from <= p < end (end <= size), or end when there is none.
  size_t Next(const uint8_t* text, size_t size, size_t from, size_t end) const;

 private:
  std::string word_;
  size_t probeA_ = 0, probeB_ = 0;
  uint8_t byteA_ = 0, byteB_ = 0, maskA_ = 0, maskB_ = 0;
  // The bytes that begin a character that MakesAscii: byte b is one when
  // leadLow_[b & 15] & leadHigh_[b >> 4] is not 0 (one bit per high nibble, C to F).
  alignas(16) uint8_t leadLow_[16] = {};
  alignas(16) uint8_t leadHigh_[16] = {};
};

}  // namespace mvsearch
