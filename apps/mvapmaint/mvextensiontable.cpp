/*
 * Sorts a name record into a category by its extension. A table built at compile time from
 * kCategories holds each extension with its bytes packed into one integer; ClassifyName packs the
 * record's extension in lower case the same way and tries the entries of equal length in table
 * order, so the first match wins.
 */
#include "apps/mvapmaint/mvextensiontable.h"

#include <string_view>

#include "netutils/mvindexfiles.h"

namespace {
// ".c" packs to 0x632E: the dot 0x2E lowest, then 0x63. Eight bytes are the most that fit.
constexpr uint64_t Pack(std::string_view text) {
  uint64_t packed = 0;
  for (size_t i = 0; i < text.size(); ++i) packed |= static_cast<uint64_t>(static_cast<uint8_t>(text[i])) << (8 * i);
  return packed;
}
}  // namespace

constinit const std::array<MvExtensionEntry, kExtensionCount> ExtensionTable = [] {
  std::array<MvExtensionEntry, kExtensionCount> table{};
  size_t n = 0;
  for (const MvCategory& category : kCategories)
    for (const char* extension : category.extensions)
      table[n++] = {extension, category.id, std::string_view(extension).size(), Pack(extension)};
  return table;
}();

namespace {
// No table entry may be longer than this, because an entry's length indexes the groups below.
constexpr size_t kLongestExtension = 5;  // ".mpeg"
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The table's entries grouped by length, each group in table order, so a name is compared only
// with the entries it can match.
struct EntriesByLength {
  const MvExtensionEntry* entries[kLongestExtension + 1][kExtensionCount] = {};
  size_t count[kLongestExtension + 1] = {};
  EntriesByLength() {
    for (const MvExtensionEntry& entry : ExtensionTable) entries[entry.length][count[entry.length]++] = &entry;
  }
};
}  // namespace

SearchCategory ClassifyName(const uint8_t* record, size_t length) {
  // The shortest name with an extension has three characters: one before the dot, the dot and one
  // behind it.
  if (length < kNameRecordTail + 3) return SC_OTHER;
  const size_t nameEnd = length - kNameRecordTail;  // position of the separator
  size_t dot = nameEnd - 1;
  while (dot >= 1 && record[dot] != '.') --dot;
  // In ".mp3" the search stops at position 0, so a name that only begins with a dot has no
  // extension.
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
    // ".r01" matches here, unless an entry earlier in the group has claimed it.
    if (entry.extension[1] == '*' && IsDigit(extension[2]) && IsDigit(extension[3])) return entry.category;
  }
  return SC_OTHER;
}
