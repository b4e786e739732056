#include "apps/mvapmaint/mvextensiontable.h"

#include <string_view>

#include "netutils/mvindexfiles.h"

namespace {
constexpr uint64_t Pack(std::string_view text) {
  uint64_t packed = 0;
  for (size_t i = 0; i < text.size(); ++i) packed |= static_cast<uint64_t>(static_cast<uint8_t>(text[i])) << (8 * i);
  return packed;
}
constexpr MvExtensionEntry E(const char* extension, SearchCategory category) {
  return {extension, category, std::string_view(extension).size(), Pack(extension)};
}
}  // namespace

const MvExtensionEntry ExtensionTable[38] = {
    E(".mp3", SC_MUSIC),   E(".wav", SC_MUSIC),   E(".ra", SC_MUSIC),    E(".m3u", SC_MUSIC),
    E(".vqf", SC_MUSIC),   E(".wma", SC_MUSIC),   E(".jpg", SC_PICTURE), E(".gif", SC_PICTURE),
    E(".bmp", SC_PICTURE), E(".png", SC_PICTURE), E(".tga", SC_PICTURE), E(".asf", SC_MOVIE),
    E(".mpg", SC_MOVIE),   E(".mpeg", SC_MOVIE),  E(".qt", SC_MOVIE),    E(".avi", SC_MOVIE),
    E(".mov", SC_MOVIE),   E(".rm", SC_MOVIE),    E(".zip", SC_FILES),   E(".ace", SC_FILES),
    E(".rar", SC_FILES),   E(".cab", SC_FILES),   E(".*##", SC_FILES),   E(".bin", SC_FILES),
    E(".cue", SC_FILES),   E(".iso", SC_FILES),   E(".exe", SC_FILES),   E(".cdi", SC_FILES),
    E(".msi", SC_FILES),   E(".txt", SC_DOC),     E(".rtf", SC_DOC),     E(".doc", SC_DOC),
    E(".xls", SC_DOC),     E(".ppt", SC_DOC),     E(".pdf", SC_DOC),     E(".cpp", SC_DOC),
    E(".c", SC_DOC),       E(".h", SC_DOC),
};

namespace {
constexpr size_t kLongestExtension = 5;  // ".mpeg"
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The table's entries grouped by length, each group in table order, so a name is compared only
// with the entries it can match.
struct EntriesByLength {
  const MvExtensionEntry* entries[kLongestExtension + 1][38] = {};
  size_t count[kLongestExtension + 1] = {};
  EntriesByLength() {
    for (const MvExtensionEntry& entry : ExtensionTable) entries[entry.length][count[entry.length]++] = &entry;
  }
};
}  // namespace

SearchCategory ClassifyName(const uint8_t* record, size_t length) {
  if (length < kNameRecordTail + 3) return SC_OTHER;
  const size_t nameEnd = length - kNameRecordTail;  // position of the separator
  size_t dot = nameEnd - 1;
  while (dot >= 1 && record[dot] != '.') --dot;
  if (dot < 1) return SC_OTHER;

  const size_t extensionLength = nameEnd - dot;
  if (extensionLength > kLongestExtension) return SC_OTHER;
  char extension[kLongestExtension];
  uint64_t packed = 0;
  for (size_t i = 0; i < extensionLength; ++i) {
    const char c = static_cast<char>(record[dot + i]);
    extension[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    packed |= static_cast<uint64_t>(static_cast<uint8_t>(extension[i])) << (8 * i);
  }
  static const EntriesByLength byLength;
  for (size_t i = 0; i < byLength.count[extensionLength]; ++i) {
    const MvExtensionEntry& entry = *byLength.entries[extensionLength][i];
    if (entry.packed == packed) return entry.category;
    if (entry.extension[1] == '*' && IsDigit(extension[2]) && IsDigit(extension[3])) return SC_FILES;
  }
  return SC_OTHER;
}
