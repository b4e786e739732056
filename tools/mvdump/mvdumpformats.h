#pragma once
// mvdump's readers: every data file of the console in readable form, checked on the way. Each
// works on the file's bytes (so the fuzz targets give them arbitrary bytes) and reports what is
// wrong as problems with the byte offset; none reads outside the bytes it is given.
//
// The formats are read with the readers beside their writers: netutils/mvindexfiles.h (index pair,
// CheckIndexPair for completeness), apps/mvapmaint/mvcategoryfiles.h (category files),
// store/mvrecords.h with apps/mvrecordcheck.h (records), tools/common/mvmachinemap.h (machine map).
#include <string>

#include "tools/mvdump/mvdumpoutput.h"

namespace mvdump {

enum class FileKind { kIndexPair, kSearchMachineDb, kCategory, kControl, kSearchMonitor, kMachineMap, kUnknown };

struct FileChoice {
  FileKind kind = FileKind::kUnknown;
  int category = -1;        // kCategory: its SearchCategory
  std::string primary;      // .tmd of a pair, name file of a category, else the file itself
  std::string secondary;    // .tmn of a pair, dir file of a category
  std::string database;     // kCategory: the search machine database beside data/search
};

// The kind of a data file, told from its name (a .tmd or .tmn path names the pair).
FileChoice ChooseByName(const std::string& path);

// A file's bytes, or null when it could not be read (optional inputs only).
struct Bytes {
  const std::string* data = nullptr;
  std::string name;
};

void DumpIndexPair(const Bytes& dirFile, const Bytes& nameFile, DumpOutput& out);
void DumpSearchMachineDb(const Bytes& file, DumpOutput& out);
// database may be absent (data null): machines are then told apart by their end marks.
void DumpCategory(int category, const Bytes& nameFile, const Bytes& dirFile, const Bytes& database, DumpOutput& out);
void DumpControl(const Bytes& file, DumpOutput& out);
void DumpSearchMonitor(const Bytes& file, DumpOutput& out);
void DumpMachineMap(const Bytes& file, DumpOutput& out);

}  // namespace mvdump
