// Feeds arbitrary bytes as a stored LIST reply to the listing reader and the field parsers.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "netutils/mvftplisting.h"

namespace {

bool TakeLine(const char* line, void*) {
  const size_t length = std::strlen(line);
  if (length > kListingLineLimit) __builtin_trap();
  const char* name = ListingName(line);
  if (name < line || name > line + length) __builtin_trap();
  (void)ListingIsDirectory(line);
  (void)ListingSize(line);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* listing = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (listing == nullptr) return 0;
  ReadListingLines(listing, TakeLine, nullptr);
  std::fclose(listing);
  return 0;
}
