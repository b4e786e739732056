/*
 * Cuts a stored listing into lines for a callback and finds a line's type, size and name by
 * counting blank-separated fields.
 */
#include "netutils/mvftplisting.h"

#include <string>

namespace {

// Passes over one field and the blanks behind it.
const char* SkipField(const char* p) {
  while (*p != '\0' && *p != ' ') ++p;
  while (*p == ' ') ++p;
  return p;
}

const char* SkipFields(const char* p, int count) {
  for (int i = 0; i < count; ++i) p = SkipField(p);
  return p;
}

bool IsAtoiBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool ListingIsDirectory(const char* line) { return line[0] == 'd'; }

// Blanks inside the name stay; a line with fewer than nine fields gives an empty string.
const char* ListingName(const char* line) { return SkipFields(line, 8); }

int32_t ListingSize(const char* line) {
  const char* p = SkipFields(line, 4);
  while (IsAtoiBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Unsigned, so large sizes wrap without undefined behaviour: 3000000000 returns as -1294967296,
  // and the caller's cast to uint32_t restores it.
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10u + static_cast<uint32_t>(*p++ - '0');
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

void ReadListingLines(FILE* listing, bool (*take)(const char* line, void* context), void* context) {
  std::string line;
  bool tooLong = false;
  for (int c; (c = getc_unlocked(listing)) != EOF;) {
    if (c != '\n') {
      // An overlong line is dropped whole, as a cut one would yield a wrong name.
      if (line.size() < kListingLineLimit) line.push_back(static_cast<char>(c));
      else tooLong = true;
      continue;
    }
    if (!tooLong) {
      const size_t cr = line.find('\r');
      if (cr != std::string::npos) line.resize(cr);
      // A NUL byte would end c_str() early and shorten the name.
      if (line.find('\0') == std::string::npos && !take(line.c_str(), context)) return;
    }
    line.clear();
    tooLong = false;
  }
}
