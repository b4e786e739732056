#pragma once
// The two index files of one machine, written by the share and FTP indexers and read by the
// maintenance run (the purge check and the category compiler). Their layout, their writers and
// their readers are all here.
//
// Directory file (<MachineName>.tmd): directory entries back to back, no header, count or trailer.
// An entry is the directory's path bytes followed by one 0x00. Its offset is the position of the
// first path byte; the first entry of a run has offset 0. Share paths are UNC texts ending in '\'
// ("\\SERVER\share\dir\"), FTP paths are absolute and end in '/' ("/pub/"). Bytes are stored as
// received, without any character set translation.
//
// Name file (<MachineName>.tmn): NameRecords back to back, no header or count. One record:
//
//   offset   width  field
//   0        n      the file's name (no directory), no terminator; never holds 0x00, '<' or '>'
//   n        1      separator 0x3C '<'; in the last record of a finished file 0x3E '>'
//   n + 1    4      directory offset, uint32 little-endian: the .tmd entry of the file's directory
//   n + 5    4      size, uint32 little-endian: the low 32 bits of the file's size in bytes
//
// A reader finds the end of the name at the first 0x3C or 0x3E byte; a record is n + 9 bytes.
// End mark: when a run finishes, the byte 9 before the end of the name file (the last record's
// separator) is overwritten with '>'. An empty name file instead receives the single byte '>'.
// A finished name file is therefore records whose last separator is '>', or exactly ">".
//
// The records of one directory follow its directory entry and are contiguous; every directory
// offset refers to an entry written earlier in the same run.
//
// Thread contract: the writers are plain buffered stream writes on a FILE* opened "wb" by the
// caller; one thread writes one pair. The record writers report no errors; MvIndexFilePair checks
// the streams before it puts a run's pair in place.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "store/mvreplace.h"

constexpr uint8_t kDirEntryEnd = 0x00;
constexpr uint8_t kNameSeparator = 0x3C;  // '<'
constexpr uint8_t kNameEndMark = 0x3E;    // '>'
// Bytes of a NameRecord behind its name: separator, directory offset, size.
constexpr size_t kNameRecordTail = 9;
// Positions in a NameRecord's tail, counted from its separator.
constexpr size_t kNameTailDirOffset = 1;
constexpr size_t kNameTailSize = 5;

// True for the two separator bytes; '<' (0x3C) and '>' (0x3E) differ only in bit 1.
inline bool IsNameSeparator(uint8_t byte) { return (byte | 0x02) == kNameEndMark; }
static_assert((kNameSeparator | 0x02) == kNameEndMark);

// Appends "<path>\0" to the directory file; returns the entry's offset (low 32 bits of the write
// position taken before writing).
uint32_t WriteDirEntry(const char* path, FILE* dirFile);
// Appends one NameRecord (name, '<', dirOffset LE, size LE) to the name file.
void WriteNameRecord(const char* name, uint32_t dirOffset, uint32_t size, FILE* nameFile);
// Overwrites the separator of the last record with '>'; on a file shorter than 9 bytes the write
// position stays where it is and '>' is written there (an empty file becomes ">").
void WriteEndMark(FILE* nameFile);

// One record read back from a name file's bytes.
struct NameRecord {
  const char* name;    // points into the caller's bytes, not terminated
  size_t nameLength;
  bool isLast;         // separator was '>'
  uint32_t dirOffset;
  uint32_t size;
};

// Position of the first '<' or '>' in data[from..dataSize), or dataSize when there is none.
size_t FindNameSeparator(const uint8_t* data, size_t from, size_t dataSize);
// Reads the record that starts at *pos of data[0..dataSize). On success advances *pos past it.
// False at the end of the data, or when no separator with its 8 following bytes fits in the data.
bool ParseNameRecord(const uint8_t* data, size_t dataSize, size_t* pos, NameRecord* out);

// The .tmd and .tmn pair of one machine for one run. Paths come from BuildIndexFilePath.
//
// A run never touches the machine's previous pair: Open() creates the run's two files beside it, as
// temporaries in temp/index ("<name>.tmd.new", "<name>.tmn.new", store/mvreplace.h), and only
// Finish() puts them in its place, once the walk is complete: it writes the end mark, makes both
// files durable (fsync), renames the directory file and then the name file over the previous pair
// and makes the renames durable (fsync of temp/index). A run that ends any other way (Abandon(), the destructor, a
// failed Finish(), a crash) leaves the previous pair as it was; its leftover temporaries are
// removed (or, for a crash between the two renames, the second rename is completed) by
// RecoverIndexTemporaries at the next start. When either file cannot be created nothing is left
// open, the one that was created is removed again, and the run must end without writing.
//
// The pair keeps count of what it holds: no file grows past what a 32-bit offset addresses
// (kMaxIndexFileBytes), and the name file holds at most the record limit. AddDirectory and AddName
// write nothing once the next entry would not fit; the walk then ends with what it has.
constexpr uint64_t kMaxIndexFileBytes = 0xFFFFFFFFu;

class MvIndexFilePair {
 public:
  MvIndexFilePair() = default;
  ~MvIndexFilePair();
  MvIndexFilePair(const MvIndexFilePair&) = delete;
  MvIndexFilePair& operator=(const MvIndexFilePair&) = delete;

  // machineName is the record's MachineName field (nameFieldSize bytes). False when the name is
  // unsafe as a file name or a file cannot be created.
  bool Open(const char* dataDirectory, const char* machineName, size_t nameFieldSize);
  // After a failed Open or Finish: which file failed and why ("<path>: <system error>").
  const char* OpenFailure() const { return failure_; }
  const char* FinishFailure() const { return failure_; }
  bool IsOpen() const { return dirFile_ != nullptr && nameFile_ != nullptr; }

  void SetMaxRecords(uint32_t maxRecords) { maxRecords_ = maxRecords; }
  void SetMaxFileBytes(uint64_t maxBytes) { maxFileBytes_ = maxBytes < kMaxIndexFileBytes ? maxBytes : kMaxIndexFileBytes; }
  // Whether a directory entry of this path, or a record of this name, still fits.
  bool TakesDirectory(const char* path) const;
  bool TakesName(const char* name) const;
  bool RecordLimitReached() const { return records_ >= maxRecords_; }
  // True once an entry was refused because a file would grow past its byte limit.
  bool Full() const { return full_; }

  // Writes the entry and returns its offset; false (nothing written) when it does not fit.
  bool AddDirectory(const char* path, uint32_t* offset);
  // Writes the record; false (nothing written) when it does not fit.
  bool AddName(const char* name, uint32_t dirOffset, uint32_t size);
  uint32_t Records() const { return records_; }

  // The walk is complete: end mark, and the run's pair replaces the previous one. False (the
  // previous pair kept, the temporaries removed, FinishFailure() saying why) when a write, the
  // sync or a rename failed, or nothing is open.
  bool Finish();
  // The run is cut short: its temporaries are removed, the previous pair stays as it was.
  void Abandon();

  FILE* DirFile() const { return dirFile_; }
  FILE* NameFile() const { return nameFile_; }

 private:
  void Close();
  bool Fail(const char* path, int error);

  mvstore::MvReplacement dirReplacement_;
  mvstore::MvReplacement nameReplacement_;
  FILE* dirFile_ = nullptr;   // buffered writes to the replacements
  FILE* nameFile_ = nullptr;
  char dirPath_[512] = {};
  char namePath_[512] = {};
  char failure_[600] = {};
  uint64_t dirBytes_ = 0;
  uint64_t nameBytes_ = 0;
  uint32_t records_ = 0;
  uint32_t maxRecords_ = 0xFFFFFFFFu;
  uint64_t maxFileBytes_ = kMaxIndexFileBytes;
  bool full_ = false;
};

// The temporary a run writes instead of the index file at path (path + ".new").
std::string IndexTemporaryPath(const char* path);

// What the start-up recovery found of one machine's run that did not end.
struct MvIndexRecovery {
  std::string machineName;
  // True when the run had completed its pair and only its second rename was missing (now done);
  // false when the run was cut short (its temporaries removed, the previous pair kept).
  bool completed;
};

// Run once at start, before any crawl: goes through temp/index for the temporaries of runs that
// did not end (a crash or a power cut) and removes them, or completes the replacement of a pair whose
// directory file was already renamed into place; also removes the FTP listing files ("DIRxxxxxx")
// such a run left. Returns what it did, per machine.
std::vector<MvIndexRecovery> RecoverIndexTemporaries(const char* dataDirectory);

// Deletes both index files of a machine (missing files are fine). False when the name is unsafe.
bool DeleteIndexFiles(const char* dataDirectory, const char* machineName, size_t nameFieldSize);

// Reading a name file as a stream, one record at a time, as the category compile does: a
// block-buffered reader over an open name file (binary).
class MvNameFileReader {
 public:
  explicit MvNameFileReader(FILE* file) : file_(file) {}
  MvNameFileReader(const MvNameFileReader&) = delete;
  MvNameFileReader& operator=(const MvNameFileReader&) = delete;

  // True when no byte is left.
  bool AtEnd();

 private:
  friend size_t ReadNameRecord(std::vector<uint8_t>& buffer, MvNameFileReader& file);
  bool Refill();

  FILE* file_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint8_t block_[64 * 1024];
};

// Longest record kept: far beyond any real file name, so that a name file without separators
// cannot make the buffer grow without bound.
constexpr size_t kMaxNameRecordLength = 64 * 1024;

// Reads the next record into buffer: the name up to and including the first separator, then the
// 8 bytes of directory offset and size (those the end of the file withholds read as 0). Returns the
// record's length, or 0 at the end of the file or when it ends before a separator. The buffer
// grows to fit a record longer than 256 bytes; a record longer than kMaxNameRecordLength is passed
// over and the next one read. ParseNameRecord decodes the record in the buffer.
size_t ReadNameRecord(std::vector<uint8_t>& buffer, MvNameFileReader& file);

// The check of a pair before it is compiled: a finished pair has a name file whose separator
// kNameRecordTail bytes before its end (its only byte, for a file shorter than that) is the end
// mark, and a directory file whose last byte is kDirEntryEnd.
enum class IndexPairState { kValid, kEmpty, kCorrupt };
// Both files open for reading (binary); their read positions are moved.
IndexPairState CheckIndexPair(FILE* nameFile, FILE* dirFile);

// Opens a machine's index file (.tmd or .tmn) for binary reading, but only a regular file: on Linux a
// directory (or a device, a pipe) opens as well and must not count as an index file. Null for
// anything else or a file that does not open. The one open of the maintenance run's readers (the
// purge check, the search machine database and the category compile).
FILE* OpenIndexFile(const char* path);
