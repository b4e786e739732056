// Writes the files of one finished index pair as "directory+name<TAB>size" lines (bench/index_listing.h)
// and prints their number, so that a bench script can check a console's pair against the tree it made.
// Exit status 1 when the pair cannot be read or its name file is not finished.
// Usage: index_pair_listing <directory file> <name file> <listing file>
#include <cstdio>

#include "index_listing.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <directory file> <name file> <listing file>\n", argv[0]);
    return 2;
  }
  size_t files = 0;
  const bool finished = WriteIndexListing(argv[1], argv[2], argv[3], &files);
  std::printf("%zu\n", files);
  return finished ? 0 : 1;
}
