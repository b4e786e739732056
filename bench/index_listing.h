#pragma once
// Writes the files of one finished index pair as "directory+name<TAB>size" lines, so that a bench
// script can check the index against the listing of its reference program. False when the pair
// cannot be read or its name file is not finished.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "netutils/mvindexfiles.h"

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool WriteIndexListing(const std::string& tmd, const std::string& tmn, const std::string& out, size_t* files) {
  const std::string dirs = ReadWholeFile(tmd);
  const std::string names = ReadWholeFile(tmn);
  FILE* listing = std::fopen(out.c_str(), "w");
  if (listing == nullptr) return false;
  size_t pos = 0;
  NameRecord record{};
  bool finished = names == ">";
  *files = 0;
  while (ParseNameRecord(reinterpret_cast<const uint8_t*>(names.data()), names.size(), &pos, &record)) {
    if (record.dirOffset >= dirs.size()) break;
    const char* dir = dirs.c_str() + record.dirOffset;
    std::fprintf(listing, "%s%.*s\t%u\n", dir, static_cast<int>(record.nameLength), record.name, record.size);
    ++*files;
    finished = record.isLast;
  }
  std::fclose(listing);
  return finished && pos == names.size();
}
