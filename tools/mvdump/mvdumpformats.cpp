/*
 * Turns the bytes of the console's data files into items and problems on a DumpOutput, with one
 * function for each kind of file. ChooseByName tells the kind from a path and fills in the paths
 * of the files that belong together; the caller reads them and hands the bytes to the matching
 * function. The functions share no state and go on past a bad record where they can, so one fault
 * does not hide the rest. In the paired formats name records point into the directory file by byte
 * offset, and a category's directory records point back; the checks follow these links.
 */
#include "tools/mvdump/mvdumpformats.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "apps/mvapmaint/mvcategoryfiles.h"
#include "apps/mvrecordcheck.h"
#include "netutils/mvindexfiles.h"
#include "platform/text.h"
#include "store/mvcategories.h"
#include "store/mvfilenames.h"
#include "store/mvrecords.h"
#include "tools/common/mvmachinemap.h"
#include "tools/search/mvsearchcore.h"

namespace mvdump {
namespace {

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Takes the length from the field's size, not from strlen: a field may be filled to its last byte
// with no 0x00 behind it (DumpSearchMonitor reports such slots).
std::string FieldText(const char* field, size_t size) { return std::string(field, mvplat::FieldLength(field, size)); }

// The size test comes first, or the subtraction would wrap around for a text shorter than end.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// "data/search/x.dat" gives "data/search", "x.dat" gives "." and "/x.dat" gives "/", so the result
// can be put before "/" and a name without turning a relative path into an absolute one.
std::string Directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string CategoryText(int c) { return mvsearch::CategoryName(static_cast<SearchCategory>(c)); }

// The pair check of the maintenance run, on the two files' bytes.
IndexPairState PairState(const std::string& names, const std::string& dirs) {
  // Answered before fmemopen, which may refuse a buffer of size zero; an empty file would then
  // look corrupt instead of empty.
  if (names.empty() || dirs.empty()) return IndexPairState::kEmpty;
  std::string n = names, d = dirs;  // fmemopen wants writable buffers
  FILE* nameFile = fmemopen(n.data(), n.size(), "rb");
  FILE* dirFile = fmemopen(d.data(), d.size(), "rb");
  // Stays like this when a stream could not be opened, so such a pair is reported as unfinished
  // and not as complete.
  IndexPairState state = IndexPairState::kCorrupt;
  if (nameFile != nullptr && dirFile != nullptr) state = CheckIndexPair(nameFile, dirFile);
  if (nameFile != nullptr) std::fclose(nameFile);
  if (dirFile != nullptr) std::fclose(dirFile);
  return state;
}

}  // namespace

FileChoice ChooseByName(const std::string& path) {
  FileChoice choice;
  const std::string base = BaseName(path);
  if (EndsWith(base, kDirectoryFileExtension) || EndsWith(base, kNameFileExtension)) {
    // Cuts the length of the directory extension whichever of the two matched, which works because
    // both are equally long: "a/x.tmn" and "a/x.tmd" both leave "a/x". An extension of another
    // length would need its own cut.
    const std::string stem = path.substr(0, path.size() - std::string_view(kDirectoryFileExtension).size());
    choice.kind = FileKind::kIndexPair;
    choice.primary = stem + kDirectoryFileExtension;
    choice.secondary = stem + kNameFileExtension;
    return choice;
  }
  for (const MvCategory& category : kCategories) {
    // Either file of the category will do; the other one is then expected in the same folder. The
    // comparison is exact, so upper and lower case matter.
    if (base != category.names.fileName && base != category.dirs.fileName) continue;
    const std::string dir = Directory(path);
    choice.kind = FileKind::kCategory;
    choice.category = category.id;
    choice.primary = dir + "/" + category.names.fileName;
    choice.secondary = dir + "/" + category.dirs.fileName;
    // The category folder lies in the folder of the search machine database.
    choice.database = Directory(dir) + "/" + FileNameOf(kSearchMachineDbFile);
    return choice;
  }
  // A path that matches none of the names below keeps the kind kUnknown from FileChoice, which
  // main refuses.
  choice.primary = path;
  if (base == FileNameOf(kSearchMachineDbFile)) choice.kind = FileKind::kSearchMachineDb;
  else if (base == FileNameOf(kControlFile)) choice.kind = FileKind::kControl;
  else if (base == FileNameOf(kSearchMonitorFile)) choice.kind = FileKind::kSearchMonitor;
  else if (base == FileNameOf(kMachineMapFile)) choice.kind = FileKind::kMachineMap;
  return choice;
}

// Works in three steps: collects the start offsets of the directory entries, checks each name
// record's directory offset against them, and last asks PairState whether the pair was finished.
// Both data pointers must be set.
void DumpIndexPair(const Bytes& dirFile, const Bytes& nameFile, DumpOutput& out) {
  const std::string& dirs = *dirFile.data;
  const std::string& names = *nameFile.data;

  // Directory entries: path bytes and a 0x00 each.
  std::vector<size_t> entries;
  // The bytes "ab", 0x00, "c", 0x00 give entries at 0 and 3. The offsets come out in ascending
  // order, which the binary search below needs.
  for (size_t pos = 0; pos < dirs.size();) {
    const size_t nul = dirs.find('\0', pos);
    if (nul == std::string::npos) {
      out.Problem(dirFile.name, pos, "the last directory entry has no 0x00 (the file was cut short)");
      break;
    }
    // Reached for terminated entries only. A cut-off last entry is not collected, so a file that
    // points to it is also reported as having an unknown directory.
    entries.push_back(pos);
    out.Item("directory", {{"offset", static_cast<uint64_t>(pos)}, {"path", std::string_view(dirs).substr(pos, nul - pos)}});
    pos = nul + 1;
  }

  size_t files = 0;
  if (names != std::string(1, static_cast<char>(kNameEndMark))) {  // ">" alone: finished, no files
    size_t pos = 0;
    uint32_t lastDir = 0;
    NameRecord r;
    // ParseNameRecord moves pos past the record, so at keeps the record's own start for the output
    // and the problem offsets. The loop does not stop at an end mark; records behind a misplaced
    // one are still listed.
    for (size_t at = pos; ParseNameRecord(U8(names), names.size(), &pos, &r); at = pos) {
      ++files;
      const auto entry = std::lower_bound(entries.begin(), entries.end(), r.dirOffset);
      // lower_bound gives the first entry at or after the offset, so equality must be tested as
      // well. With entries at 0 and 30 an offset of 12 finds 30, which means it points into the
      // middle of a path.
      const bool known = entry != entries.end() && *entry == r.dirOffset;
      const std::string_view path =
          known ? std::string_view(dirs).substr(r.dirOffset, dirs.find('\0', r.dirOffset) - r.dirOffset) : "";
      out.Item("file", {{"offset", static_cast<uint64_t>(at)},
                        {"name", std::string_view(r.name, r.nameLength)},
                        {"size", r.size},
                        {"directory", r.dirOffset},
                        {"path", path}});
      // The directory offset lies behind the name and its one-byte mark: for a record at 100 with
      // a name of 5 bytes the mark is at 105 and the field at 106.
      const uint64_t dirField = at + r.nameLength + 1;
      if (!known) out.Problem(nameFile.name, dirField, "directory offset " + std::to_string(r.dirOffset) +
                                                           " is not the start of an entry of " + dirFile.name);
      // Directory offsets may repeat but not go down from one record to the next, as the files of
      // a directory lie together and the directories follow in file order.
      if (r.dirOffset < lastDir)
        out.Problem(nameFile.name, dirField, "directory offset " + std::to_string(r.dirOffset) +
                                                 " lies before the previous file's (" + std::to_string(lastDir) + ")");
      // Set even after a step back, so one step gives one problem: offsets 0, 40, 12, 20 are
      // reported at 12 and not again at 20.
      lastDir = r.dirOffset;
      if (r.isLast && pos != names.size())
        out.Problem(nameFile.name, at + r.nameLength, "end mark '>' on a record that is not the last");
    }
    // Parsing stopped before the end, so pos is where the unreadable rest begins.
    if (pos < names.size())
      out.Problem(nameFile.name, pos, "a record cut short: no '<' or '>' with its 8 bytes behind it");
  }

  // The state comes from CheckIndexPair alone. A pair can be called complete here although bad
  // directory offsets were reported above.
  const IndexPairState state = PairState(names, dirs);
  const char* stateText = state == IndexPairState::kValid ? "complete" : state == IndexPairState::kEmpty ? "empty"
                                                                                                       : "incomplete";
  if (state == IndexPairState::kEmpty)
    out.Problem(names.empty() ? nameFile.name : dirFile.name, 0, "empty file: the maintenance run deletes the pair");
  else if (state == IndexPairState::kCorrupt)
    out.Problem(nameFile.name, names.size() >= kNameRecordTail ? names.size() - kNameRecordTail : 0,
                "no end mark, or the directory file does not end with 0x00: the pair is not finished "
                "(the maintenance run deletes it)");
  out.Item("pair", {{"directories", dirFile.name},
                    {"names", nameFile.name},
                    {"entries", static_cast<uint64_t>(entries.size())},
                    {"files", static_cast<uint64_t>(files)},
                    {"state", stateText}});
}

void DumpSearchMachineDb(const Bytes& file, DumpOutput& out) {
  const std::string& bytes = *file.data;
  // The division rounds down, so a partial record at the end is reported but not read, and the
  // whole records before it are still dumped.
  const size_t count = bytes.size() / kSearchMachineRecordSize;
  if (bytes.size() % kSearchMachineRecordSize != 0)
    out.Problem(file.name, count * kSearchMachineRecordSize,
                "a partial record of " + std::to_string(bytes.size() % kSearchMachineRecordSize) + " bytes at the end");
  for (size_t n = 0; n < count; ++n) {
    SearchMachineRecord r;
    // Copied out because the bytes of a string need not be aligned for the struct. The copy stays
    // inside the file as long as the struct is no larger than the record size; the same holds for
    // the other record copies here.
    std::memcpy(&r, bytes.data() + n * kSearchMachineRecordSize, sizeof r);
    const uint64_t offset = n * kSearchMachineRecordSize;
    out.Item("machine", {{"record", static_cast<uint64_t>(n)},
                         {"ip", FieldText(r.IpAddress, sizeof r.IpAddress)},
                         {"name", FieldText(r.MachineName, sizeof r.MachineName)},
                         {"exception", FieldText(r.ExceptionName, sizeof r.ExceptionName)},
                         {"hasException", r.HasException != 0},
                         {"online", r.Online != 0},
                         {"totalFiles", r.TotalFiles},
                         {"totalBytes", static_cast<double>(r.TotalBytes)},
                         {"mapIndex", r.MapIndex}});
    // 64 bits wide, so adding up the counts of a damaged record does not overflow before they are
    // compared with TotalFiles.
    int64_t sum = 0;
    for (int c = 0; c < SC_COUNT; ++c) {
      sum += r.CategoryFiles[c];
      // A category is left out when both offsets are unset and it counts no files. If just one of
      // the three is set, the line is printed, so that a half-filled category can be seen.
      if (r.NameStart[c] == NoOffset && r.DirStart[c] == NoOffset && r.CategoryFiles[c] == 0) continue;
      out.Item("machine-category", {{"record", static_cast<uint64_t>(n)},
                                    {"category", CategoryText(c)},
                                    {"nameStart", r.NameStart[c]},
                                    {"dirStart", r.DirStart[c]},
                                    {"files", r.CategoryFiles[c]},
                                    {"bytes", static_cast<double>(r.CategoryBytes[c])}});
    }
    if (const char* problem = SearchMachineRecordProblem(r))
      out.Problem(file.name, offset, "record " + std::to_string(n) + ": " + problem);
    if (sum != r.TotalFiles)
      out.Problem(file.name, offset + offsetof(SearchMachineRecord, TotalFiles),
                  "record " + std::to_string(n) + ": TotalFiles " + std::to_string(r.TotalFiles) +
                      " is not the sum of the categories' " + std::to_string(sum));
  }
  out.Item("database", {{"file", file.name}, {"records", static_cast<uint64_t>(count)}});
}

namespace {

// One machine's part of a category: from start to its record with '>'; checks the links between
// its name records and its directory records. Returns where the part ends.
size_t DumpCategoryPart(const Bytes& nameFile, const Bytes& dirFile, size_t start, uint32_t dirStart, bool knownDirStart,
                        int64_t expectedFiles, DumpOutput& out) {
  const std::string& names = *nameFile.data;
  const std::string& dirs = *dirFile.data;
  // The reader starts at this machine's first name record and hands out the records one by one. It
  // gets both whole files, because the offsets in the records count from the start of the file.
  MvCategoryPartReader reader(U8(names), names.size(), U8(dirs), dirs.size(), static_cast<uint32_t>(start));
  CategoryNameEntry e;
  int64_t files = 0;
  // Where the next directory record should begin. A machine's directory records lie back to back:
  // if the first one ends at 45, the next run of files must point to 45.
  size_t expectedDir = dirStart;
  bool first = true;
  CategoryDirRecord lastDir;
  bool haveDir = false;
  while (reader.Next(&e)) {
    ++files;
    // The directory is checked where a run of files begins; the further files of the run share it.
    if (e.runStart) {
      if (!e.directoryFound) {
        out.Problem(nameFile.name, e.position + e.record.nameLength + 1,
                    "directory offset " + std::to_string(e.dirRecord) + " names no record of " + dirFile.name);
      } else {
        CategoryDirRecord dir;
        // Parsed again for the name offset, the end and the mark, which are needed below. The
        // result is not tested because the reader has already found the record.
        ParseCategoryDirRecord(U8(dirs), dirs.size(), e.dirRecord, &dir);
        out.Item("directory", {{"offset", e.dirRecord}, {"path", dir.path}, {"firstName", dir.nameOffset}});
        // The link must hold both ways: the name record points to the directory, and the directory
        // names the first record of its run. A directory record ends with its mark and a 4-byte
        // name offset, so with an end of 220 the mark is at 215 and the offset at 216.
        if (dir.nameOffset != e.position)
          out.Problem(dirFile.name, dir.end - 4, "directory record names name record " + std::to_string(dir.nameOffset) +
                                                     ", but its run starts at " + std::to_string(e.position));
        // When the machine's directory start is not known, its first run is taken as it comes and
        // sets the place for the following ones.
        if ((!first || knownDirStart) && e.dirRecord != expectedDir)
          out.Problem(nameFile.name, e.position + e.record.nameLength + 1,
                      "directory offset " + std::to_string(e.dirRecord) + " where the next directory record is " +
                          std::to_string(expectedDir));
        // Seen one run late: that a directory was not the last one shows when another follows. The
        // opposite case, a last directory without the mark, is checked after the loop.
        if (haveDir && lastDir.isLast)
          out.Problem(dirFile.name, lastDir.end - 5, "end mark '>' on a directory record that is not the machine's last");
        lastDir = dir;
        haveDir = true;
        expectedDir = dir.end;
      }
      first = false;
    }
    out.Item("file", {{"offset", static_cast<uint64_t>(e.position)},
                      {"name", std::string_view(e.record.name, e.record.nameLength)},
                      {"size", e.record.size},
                      {"directory", e.dirRecord},
                      {"path", e.directory}});
  }
  if (reader.Truncated())
    out.Problem(nameFile.name, reader.Position(), "the machine's part ends without a record carrying '>'");
  if (haveDir && !lastDir.isLast)
    out.Problem(dirFile.name, lastDir.end - 5, "the machine's last directory record does not carry '>'");
  // A negative count means that no database told how many files to expect.
  if (expectedFiles >= 0 && files != expectedFiles)
    out.Problem(nameFile.name, start, std::to_string(files) + " files where the search machine database counts " +
                                          std::to_string(expectedFiles));
  // A cut-off part claims the whole rest of the file, so the caller neither looks for another
  // machine there nor reports the same bytes again as unowned.
  return reader.Truncated() ? names.size() : reader.Position();
}

}  // namespace

// Lays the machines' parts over the name file and checks that they cover it without gaps or
// overlaps. With a database the parts start where its records say; without one each part starts
// where the one before ended.
void DumpCategory(int category, const Bytes& nameFile, const Bytes& dirFile, const Bytes& database, DumpOutput& out) {
  const std::string& names = *nameFile.data;
  struct Part {
    size_t start;
    uint32_t dirStart;
    int64_t files;
    std::string machine;
    size_t record;
  };
  std::vector<Part> parts;
  if (database.data != nullptr) {
    const std::string& db = *database.data;
    const size_t count = db.size() / kSearchMachineRecordSize;
    for (size_t n = 0; n < count; ++n) {
      SearchMachineRecord r;
      std::memcpy(&r, db.data() + n * kSearchMachineRecordSize, sizeof r);
      // The machine has nothing in this category, which is no problem.
      if (r.NameStart[category] == NoOffset) continue;
      if (r.NameStart[category] >= names.size()) {
        out.Problem(database.name, n * kSearchMachineRecordSize + offsetof(SearchMachineRecord, NameStart),
                    "record " + std::to_string(n) + ": NameStart " + std::to_string(r.NameStart[category]) +
                        " lies beyond " + nameFile.name);
        continue;
      }
      parts.push_back({r.NameStart[category], r.DirStart[category], r.CategoryFiles[category],
                       FieldText(r.MachineName, sizeof r.MachineName), n});
    }
    // The coverage check in dumpPart needs ascending starts. The stable sort keeps machines with
    // the same start in record order.
    std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.start < b.start; });
  } else {
    out.Item("note", {{"file", nameFile.name}, {"what", "without the search machine database: machines are told "
                                                         "apart by their end marks"}});
  }

  size_t covered = 0;
  size_t machines = 0;
  const auto dumpPart = [&](size_t start, uint32_t dirStart, bool knownDirStart, int64_t files, const std::string& machine,
                            int64_t record) {
    // covered is the end of what the parts so far account for. If it is 100, a part starting at
    // 120 leaves 20 unowned bytes, and one starting at 80 overlaps.
    if (start > covered) out.Problem(nameFile.name, covered, "bytes up to " + std::to_string(start) + " belong to no machine");
    if (start < covered) out.Problem(nameFile.name, start, "the part of " + machine + " overlaps the one before");
    out.Item("machine", {{"name", machine}, {"record", record}, {"category", CategoryText(category)},
                         {"nameStart", static_cast<uint64_t>(start)}, {"dirStart", dirStart}});
    ++machines;
    // The maximum keeps covered from going back when a part ends inside an earlier one.
    covered = std::max(covered, DumpCategoryPart(nameFile, dirFile, start, dirStart, knownDirStart, files, out));
  };
  if (database.data != nullptr) {
    for (const Part& p : parts) dumpPart(p.start, p.dirStart, true, p.files, p.machine, static_cast<int64_t>(p.record));
  } else {
    for (int64_t k = 0; covered < names.size(); ++k) {
      const size_t before = covered;
      dumpPart(covered, 0, false, -1, "part " + std::to_string(k), -1);
      // A part that takes up no bytes would otherwise repeat without end.
      if (covered <= before) break;
    }
  }
  if (covered < names.size())
    out.Problem(nameFile.name, covered, "bytes up to the end (" + std::to_string(names.size()) + ") belong to no machine");
  out.Item("category", {{"category", CategoryText(category)},
                        {"names", nameFile.name},
                        {"directories", dirFile.name},
                        {"machines", static_cast<uint64_t>(machines)}});
}

void DumpControl(const Bytes& file, DumpOutput& out) {
  const std::string& bytes = *file.data;
  // A short file is not copied, as the copy would read past its bytes. A longer one is accepted,
  // and the bytes behind the block are not looked at.
  if (bytes.size() < kControlBlockSize) {
    out.Problem(file.name, bytes.size(), "the control block is " + std::to_string(bytes.size()) + " bytes, not " +
                                             std::to_string(kControlBlockSize));
    return;
  }
  ControlBlock block;
  std::memcpy(&block, bytes.data(), sizeof block);
  out.Item("control", {{"searchingEnabled", static_cast<uint32_t>(block.SearchingEnabled)},
                       {"dataDirectory", FieldText(block.DataDirectory, sizeof block.DataDirectory)}});
  if (block.SearchingEnabled > 1)
    out.Problem(file.name, 0, "searching enabled byte is " + std::to_string(block.SearchingEnabled) + ", not 0 or 1");
}

void DumpSearchMonitor(const Bytes& file, DumpOutput& out) {
  const std::string& bytes = *file.data;
  constexpr size_t kWhole = static_cast<size_t>(kSearchMonitorSlotSize) * kSearchMonitorSlotCount;
  if (bytes.size() != kWhole)
    out.Problem(file.name, std::min(bytes.size(), kWhole),
                "the slot file is " + std::to_string(bytes.size()) + " bytes, not " + std::to_string(kWhole));
  // Whole slots only, and no more than the format has, so extra bytes at the end are reported
  // above but not read as slots.
  const size_t count = std::min<size_t>(bytes.size() / kSearchMonitorSlotSize, kSearchMonitorSlotCount);
  size_t inUse = 0;
  for (size_t n = 0; n < count; ++n) {
    SearchMonitorSlot slot;
    std::memcpy(&slot, bytes.data() + n * kSearchMonitorSlotSize, sizeof slot);
    if (slot.InUse == 0) continue;
    ++inUse;
    out.Item("slot", {{"slot", static_cast<uint64_t>(n)},
                      {"origin", FieldText(slot.Origin, sizeof slot.Origin)},
                      {"request", FieldText(slot.Request, sizeof slot.Request)},
                      {"watched", n < 128}});
    const uint64_t offset = n * kSearchMonitorSlotSize;
    if (std::memchr(slot.Origin, '\0', sizeof slot.Origin) == nullptr)
      out.Problem(file.name, offset + offsetof(SearchMonitorSlot, Origin), "slot " + std::to_string(n) + ": origin has no terminator");
    if (std::memchr(slot.Request, '\0', sizeof slot.Request) == nullptr)
      out.Problem(file.name, offset + offsetof(SearchMonitorSlot, Request), "slot " + std::to_string(n) + ": request has no terminator");
  }
  out.Item("monitor", {{"slots", static_cast<uint64_t>(count)}, {"inUse", static_cast<uint64_t>(inUse)}});
}

// Parse gathers records and problems together; the records are printed first and the problems
// after them, each with the offset Parse noted.
void DumpMachineMap(const Bytes& file, DumpOutput& out) {
  mvmap::MachineMap map;
  map.Parse(*file.data);
  for (size_t n = 0; n < map.Records().size(); ++n) {
    const MachineMapRecord& r = map.Records()[n];
    out.Item("machine", {{"record", static_cast<uint64_t>(n)},
                         {"ip", FieldText(r.IpAddress, sizeof r.IpAddress)},
                         {"hostName", FieldText(r.HostName, sizeof r.HostName)},
                         {"machineName", FieldText(r.MachineName, sizeof r.MachineName)},
                         {"online", r.Online != 0},
                         {"lastSeen", r.LastSeen},
                         {"lastIndexed", r.LastIndexed},
                         {"scanFlag", r.ScanFlag},
                         {"mapIndex", r.MapIndex}});
  }
  for (const mvmap::MapProblem& p : map.Problems()) out.Problem(file.name, p.offset, p.what);
  out.Item("map", {{"file", file.name}, {"records", static_cast<uint64_t>(map.Records().size())}});
}

}  // namespace mvdump
