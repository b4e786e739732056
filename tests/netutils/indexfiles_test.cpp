// Byte formats of the directory file, the name file and the end mark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "mvtestenv.h"
#include "netutils/mvindexfiles.h"

namespace {

using namespace std::string_literals;

// Runs a writer on a fresh "wb" file and returns the file's bytes.
template <typename Fn>
std::string Written(Fn&& write) {
  // tmpfile opens in binary update mode, so one stream can be written and then read back, and the
  // file disappears at fclose.
  FILE* f = std::tmpfile();
  write(f);
  std::fflush(f);
  // An update stream may switch from writing to reading only after a flush or a seek; rewind also
  // returns to byte 0.
  std::rewind(f);
  std::string bytes;
  // Held as int so that a 0xFF byte, which a size field can contain, is not taken for EOF.
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<char>(c));
  std::fclose(f);
  return bytes;
}

// WriteDirEntry returns the position at which its entry starts, so each expected offset is the sum
// of the entries before it, terminators included.
TEST(IndexFiles, DirEntriesAreTerminatedPathsAtRunningOffsets) {
  uint32_t offsets[3] = {};
  const std::string bytes = Written([&](FILE* f) {
    offsets[0] = WriteDirEntry("\\\\SRV\\share\\", f);
    offsets[1] = WriteDirEntry("\\\\SRV\\share\\sub dir\\", f);
    offsets[2] = WriteDirEntry("/", f);
  });
  EXPECT_EQ(offsets[0], 0u);
  EXPECT_EQ(offsets[1], 13u);  // 12 path bytes + 0x00
  // The second path has 20 bytes plus its 0x00, so the third entry starts at 13 + 21 = 34.
  EXPECT_EQ(offsets[2], 13u + 21u);
  // The s suffix keeps the embedded zero bytes; as a plain C string the literal would end after
  // the first path.
  EXPECT_EQ(bytes, "\\\\SRV\\share\\\0\\\\SRV\\share\\sub dir\\\0/\0"s);
}

TEST(IndexFiles, NameRecordIsNameSeparatorOffsetAndSizeLittleEndian) {
  // All eight number bytes differ, so swapped fields or a wrong byte order would show: 0x01020304
  // must come out as 04 03 02 01. Only the separator ends the name; no 0x00 follows it.
  const std::string bytes = Written([](FILE* f) { WriteNameRecord("a b.txt", 0x01020304u, 0xA0B0C0D0u, f); });
  EXPECT_EQ(bytes, "a b.txt<\x04\x03\x02\x01\xD0\xC0\xB0\xA0"s);
}

struct EndMarkCase {
  const char* what;
  // From 0 to 2: the test writes its first record from 1 on and its second from 2 on.
  int records;
  std::string expected;
};

class EndMarkTest : public ::testing::TestWithParam<EndMarkCase> {};

// The mark replaces the last record's separator in place. Offset and size take 8 bytes, so that
// separator lies 9 bytes before the end: index 15 of the 24 bytes in the two-record case, while
// the '<' at index 1 stays. Without a record there is nothing to replace, and a single '>' is
// written.
TEST_P(EndMarkTest, MarksTheLastSeparatorOrWritesOneByte) {
  const EndMarkCase& c = GetParam();
  const std::string bytes = Written([&](FILE* f) {
    if (c.records >= 1) WriteNameRecord("x", 0, 5, f);
    // Bytes above 0x7F must pass through unchanged; this name of three characters takes five
    // bytes.
    if (c.records >= 2) WriteNameRecord("\xC3\xA9t\xC3\xA9", 2, 0, f);
    WriteEndMark(f);
  });
  EXPECT_EQ(bytes, c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndMarkTest,
    ::testing::Values(EndMarkCase{"empty file", 0, ">"},
                      EndMarkCase{"one record", 1, "x>\0\0\0\0\x05\0\0\0"s},
                      EndMarkCase{"two records", 2, "x<\0\0\0\0\x05\0\0\0\xC3\xA9t\xC3\xA9>\x02\0\0\0\0\0\0\0"s}));

TEST(IndexFiles, ParseNameRecordWalksAFinishedFile) {
  // The records take 1 + 1 + 8 = 10 and 9 + 1 + 8 = 18 bytes, so pos goes from 0 to 10 to 28, the
  // end of the data.
  const std::string bytes = "x<\0\0\0\0\x05\0\0\0long name>\x0D\0\0\0\xFF\xFF\xFF\xFF"s;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t pos = 0;
  NameRecord r{};
  ASSERT_TRUE(ParseNameRecord(data, bytes.size(), &pos, &r));
  EXPECT_EQ(std::string(r.name, r.nameLength), "x");
  EXPECT_FALSE(r.isLast);
  EXPECT_EQ(r.size, 5u);
  ASSERT_TRUE(ParseNameRecord(data, bytes.size(), &pos, &r));
  EXPECT_EQ(std::string(r.name, r.nameLength), "long name");
  EXPECT_TRUE(r.isLast);
  EXPECT_EQ(r.dirOffset, 13u);
  EXPECT_EQ(r.size, 0xFFFFFFFFu);
  EXPECT_EQ(pos, bytes.size());
  // With nothing left the parser returns false, which is how a loop over the records ends.
  EXPECT_FALSE(ParseNameRecord(data, bytes.size(), &pos, &r));
}

TEST(IndexFiles, ParseNameRecordRefusesRecordsCutShort) {
  // No separator, seven of the eight bytes that must follow it, and the lone end mark. Because the
  // last is refused too, a finished file without records yields none, not one with an empty name.
  for (const std::string& bytes : {"name"s, "name<\1\2\3\4\5\6\7"s, ">"s}) {
    size_t pos = 0;
    NameRecord r{};
    EXPECT_FALSE(ParseNameRecord(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &pos, &r)) << bytes;
    // A refused record must not move the position.
    EXPECT_EQ(pos, 0u);
  }
}

TEST(IndexFilePair, FinishedPairWithoutFilesIsEmptyDirFileAndOneByteNameFile) {
  mvtest::TempDataDir dir(false);
  // The rest of the 17-byte field is zero-filled, and sizeof passes the length of the field, not
  // of the text.
  const char name[17] = "HOST1";
  MvIndexFilePair pair;
  ASSERT_TRUE(pair.Open(dir.Path().c_str(), name, sizeof name));
  // Starts at 7 so that the 0 expected below can only have been stored by AddDirectory.
  uint32_t root = 7;
  ASSERT_TRUE(pair.AddDirectory("\\\\HOST1\\c\\", &root));
  pair.Finish();
  EXPECT_EQ(root, 0u);
  EXPECT_EQ(dir.Read("temp/index/HOST1.tmd"), "\\\\HOST1\\c\\\0"s);
  EXPECT_EQ(dir.Read("temp/index/HOST1.tmn"), ">");
}

// The byte limit applies to each file by itself: 13 bytes of directories and 19 of names are both
// accepted under a limit of 20, though together they make 32.
TEST(IndexFilePair, NoFileGrowsPastItsByteLimitAndNoMoreRecordsThanTheLimit) {
  mvtest::TempDataDir dir(false);
  const char name[17] = "HOST5";
  MvIndexFilePair pair;
  ASSERT_TRUE(pair.Open(dir.Path().c_str(), name, sizeof name));
  pair.SetMaxFileBytes(20);
  uint32_t offset = 0;
  EXPECT_TRUE(pair.AddDirectory("/0123456789/", &offset));  // 13 bytes
  EXPECT_FALSE(pair.AddDirectory("/abcdef/", &offset));     // 9 more would make 22
  EXPECT_TRUE(pair.Full());
  // 10 + 1 + 8 = 19 bytes still fit, even though the pair already reports Full because of its
  // directory file. The next record would need 10 more.
  EXPECT_TRUE(pair.AddName("abcdefghij", 0, 1));            // 19 bytes
  EXPECT_FALSE(pair.AddName("k", 0, 1));
  pair.Finish();
  EXPECT_EQ(dir.Read("temp/index/HOST5.tmd"), "/0123456789/\0"s);
  // Finish only turns the last separator into the end mark, so the size stays at 19.
  EXPECT_EQ(dir.Read("temp/index/HOST5.tmn").size(), 19u);

  MvIndexFilePair limited;
  ASSERT_TRUE(limited.Open(dir.Path().c_str(), name, sizeof name));
  limited.SetMaxRecords(2);
  EXPECT_TRUE(limited.AddName("a", 0, 1));
  EXPECT_FALSE(limited.RecordLimitReached());
  EXPECT_TRUE(limited.AddName("b", 0, 1));
  // True as soon as the last allowed record is in, before one has been refused.
  EXPECT_TRUE(limited.RecordLimitReached());
  EXPECT_FALSE(limited.AddName("c", 0, 1));
  // The two limits are reported separately: running out of records does not make the pair Full.
  EXPECT_FALSE(limited.Full());
  EXPECT_EQ(limited.Records(), 2u);
  limited.Finish();
  EXPECT_EQ(dir.Read("temp/index/HOST5.tmn"), "a<\0\0\0\0\1\0\0\0b>\0\0\0\0\1\0\0\0"s);
}

// A run writes beside the previous pair: until Finish the previous pair is whole, and a run that
// ends any other way (Abandon, or the pair going without Finish) leaves it as it was.
TEST(IndexFilePair, RunIsWrittenBesideThePreviousPairAndReplacesItOnlyWhenFinished) {
  mvtest::TempDataDir dir(false);
  const char name[17] = "HOST2";
  // Both old files must be unchanged and neither temporary may remain; checking only the contents
  // would miss a leftover .new file.
  auto previousKept = [&dir] {
    return dir.Read("temp/index/HOST2.tmd") == "old\0"s && dir.Read("temp/index/HOST2.tmn") == "old>12345678" &&
           !dir.Exists("temp/index/HOST2.tmd.new") && !dir.Exists("temp/index/HOST2.tmn.new");
  };
  dir.Write("temp/index/HOST2.tmd", "old\0"s);
  dir.Write("temp/index/HOST2.tmn", "old>12345678");
  {
    MvIndexFilePair pair;
    ASSERT_TRUE(pair.Open(dir.Path().c_str(), name, sizeof name));
    uint32_t offset = 0;
    ASSERT_TRUE(pair.AddDirectory("/", &offset));
    ASSERT_TRUE(pair.AddName("new", offset, 1));
    // Pushes the buffered record out to the file, so the old pair is compared after the run has
    // really written something.
    std::fflush(pair.NameFile());
    EXPECT_TRUE(dir.Exists("temp/index/HOST2.tmn.new"));
    EXPECT_EQ(dir.Read("temp/index/HOST2.tmd"), "old\0"s);
    pair.Abandon();
    EXPECT_TRUE(previousKept());
    // An abandoned pair object can be opened again under the same name.
    ASSERT_TRUE(pair.Open(dir.Path().c_str(), name, sizeof name));
    ASSERT_TRUE(pair.AddDirectory("/", &offset));
  }  // gone without Finish: a run cut short
  EXPECT_TRUE(previousKept());

  MvIndexFilePair pair;
  ASSERT_TRUE(pair.Open(dir.Path().c_str(), name, sizeof name));
  uint32_t offset = 0;
  ASSERT_TRUE(pair.AddDirectory("/", &offset));
  ASSERT_TRUE(pair.AddName("new", offset, 1));
  ASSERT_TRUE(pair.Finish()) << pair.FinishFailure();
  EXPECT_EQ(dir.Read("temp/index/HOST2.tmd"), "/\0"s);
  EXPECT_EQ(dir.Read("temp/index/HOST2.tmn"), "new>\0\0\0\0\1\0\0\0"s);
  // Finish renames the temporaries into place, so none is left beside the new pair.
  EXPECT_FALSE(dir.Exists("temp/index/HOST2.tmd.new"));
  EXPECT_FALSE(dir.Exists("temp/index/HOST2.tmn.new"));
}

// What a crash leaves in temp/index, and what the next start makes of it.
TEST(IndexFilePair, RecoveryRemovesRunsCutShortAndCompletesAPairBetweenItsRenames) {
  mvtest::TempDataDir dir(false);
  // CUT: a run cut short in the middle of its walk, beside its previous pair.
  dir.Write("temp/index/CUT.tmd", "old\0"s);
  dir.Write("temp/index/CUT.tmn", "old>12345678");
  // The second path lacks its terminator, as when writing stops inside an entry.
  dir.Write("temp/index/CUT.tmd.new", "/\0/a/"s);
  // Has only four of the eight bytes after its separator, and no end mark.
  dir.Write("temp/index/CUT.tmn.new", "x<1234");
  // OPENED: cut short right after its directory file was created.
  dir.Write("temp/index/OPENED.tmd.new", "");
  // HALF: its directory file renamed into place, its complete name file not yet.
  dir.Write("temp/index/HALF.tmd", "/\0"s);
  // Belongs to the directory file that was already replaced, so its offsets no longer fit;
  // recovery must put the .new file over it.
  dir.Write("temp/index/HALF.tmn", "stale>12345678");
  dir.Write("temp/index/HALF.tmn.new", "new>\0\0\0\0\1\0\0\0"s);
  // An FTP listing file and a machine's own files that only look like temporaries.
  dir.Write("temp/index/DIRa1B2c3", "listing");
  // Begins with DIR like the listing file, but its .tmd ending makes it an index file to keep.
  dir.Write("temp/index/DIRLIKE.tmd", "/\0"s);
  // Here .new is part of the machine name and not the ending, so the file stays.
  dir.Write("temp/index/x.new.tmn", ">");

  std::vector<MvIndexRecovery> found = RecoverIndexTemporaries(dir.Path().c_str());
  // Directory iteration has no fixed order, so the results are sorted before being checked by
  // index.
  std::sort(found.begin(), found.end(),
            [](const MvIndexRecovery& a, const MvIndexRecovery& b) { return a.machineName < b.machineName; });
  // The listing file is not reported, although the set at the end shows that it is removed.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].machineName, "CUT");
  EXPECT_FALSE(found[0].completed);
  EXPECT_EQ(found[1].machineName, "HALF");
  EXPECT_TRUE(found[1].completed);
  EXPECT_EQ(found[2].machineName, "OPENED");
  EXPECT_FALSE(found[2].completed);

  EXPECT_EQ(dir.Read("temp/index/CUT.tmd"), "old\0"s);
  EXPECT_EQ(dir.Read("temp/index/CUT.tmn"), "old>12345678");
  EXPECT_EQ(dir.Read("temp/index/HALF.tmn"), "new>\0\0\0\0\1\0\0\0"s);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("temp/index")))
    left.insert(entry.path().filename());
  // Comparing the whole set catches both a temporary left behind and a file removed by mistake.
  EXPECT_EQ(left, (std::set<std::string>{"CUT.tmd", "CUT.tmn", "HALF.tmd", "HALF.tmn", "DIRLIKE.tmd", "x.new.tmn"}));
}

TEST(IndexFilePair, UnsafeNameOrMissingDirectoryOpensNothing) {
  mvtest::TempDataDir dir(false);
  MvIndexFilePair pair;
  const char dots[17] = "..";
  EXPECT_FALSE(pair.Open(dir.Path().c_str(), dots, sizeof dots));
  const char fine[17] = "HOST3";
  dir.Write("temp/index/HOST3.tmd", "old");
  // The name is acceptable this time, so it is the missing directory that makes Open fail.
  std::filesystem::remove_all(dir.File("temp/index"));
  EXPECT_FALSE(pair.Open(dir.Path().c_str(), fine, sizeof fine));
  EXPECT_FALSE(pair.IsOpen());
  pair.Finish();  // nothing open: writes nothing, does not crash
}

TEST(IndexFilePair, DeleteIndexFilesRemovesBothAndToleratesMissingOnes) {
  mvtest::TempDataDir dir(false);
  const char name[17] = "HOST4";
  dir.Write("temp/index/HOST4.tmd", "d");
  dir.Write("temp/index/HOST4.tmn", "n");
  EXPECT_TRUE(DeleteIndexFiles(dir.Path().c_str(), name, sizeof name));
  EXPECT_FALSE(dir.Exists("temp/index/HOST4.tmd"));
  EXPECT_FALSE(dir.Exists("temp/index/HOST4.tmn"));
  // Files that are already gone count as deleted, so a second call succeeds as well.
  EXPECT_TRUE(DeleteIndexFiles(dir.Path().c_str(), name, sizeof name));
  // A slash would make the name point into a subdirectory, so it is refused instead of being
  // treated as a missing file.
  const char slash[17] = "a/b";
  EXPECT_FALSE(DeleteIndexFiles(dir.Path().c_str(), slash, sizeof slash));
}

}  // namespace
