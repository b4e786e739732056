#pragma once
// Sorting of file names into the search categories by their extension (the extensions of each
// category are in store/mvcategories.h).
#include <array>
#include <cstddef>
#include <cstdint>

#include "store/mvcategories.h"

struct MvExtensionEntry {
  const char* extension;  // lower case, with its leading dot; ".*##" is a pattern (see ClassifyName)
  SearchCategory category;
  size_t length;   // of extension
  uint64_t packed;  // the extension's bytes, first byte lowest, for one-compare matching
};

// Every category's extensions in search order (category order, each category's in its order); a
// category without extensions (other) receives every unclaimed name.
extern const std::array<MvExtensionEntry, kExtensionCount> ExtensionTable;

// The category of one name record of `length` bytes (the name, its separator and 8 bytes of
// offset and size). The extension is the text from the name's last dot (not its first character)
// to its end, compared case-blind and whole; ".*##" claims any four-character extension whose
// third and fourth characters are digits.
SearchCategory ClassifyName(const uint8_t* record, size_t length);
