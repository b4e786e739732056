// The category compile over small byte fixtures of machines' index files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/mvapmaint/mvextensiontable.h"
#include "apps/mvapmaint/mvgeneration.h"
#include "apps/mvapmaint/mvmaint.h"
#include "mvindexbytes.h"

using namespace mvtest;

namespace {

const std::string kMusicDir = "\\\\PC1\\share\\music1\\";  // 19 characters: the next entry is at 20
const std::string kDocDir = "\\\\PC1\\share\\docs\\";

class CategoryCompileTest : public ::testing::Test {
 protected:
  // Both machines are in the machine map, but a search record comes from the index files: a test
  // that indexes PC1 alone finds one record, not two.
  explicit CategoryCompileTest(std::vector<MachineMapRecord> machines = {MakeMachine("10.0.0.1", "PC1", 1, 0),
                                                                          MakeMachine("10.0.0.2", "PC2", 1, 1)})
      : fx(machines) {}

  // The machine of the a.mp3/b.mp3/c.txt example.
  void WriteExampleMachine(const std::string& machine) {
    // The second argument of a name record is a byte offset into the directory file. Offset 0 is
    // kMusicDir and 20 is kDocDir, so a.mp3 and b.mp3 share one directory while c.txt has its own.
    fx.WriteIndex(machine, DirEntry(kMusicDir) + DirEntry(kDocDir),
                  NameRec("a.mp3", 0, 1000) + NameRec("b.mp3", 0, 2000) + NameRec("c.txt", 20, 300, '>'));
  }

  // What the maintenance run does around the compile.
  void Compile() {
    // The order matters: the generated records are what the compile works through, and they are
    // published only after it succeeds. A failed compile takes the discard branch, so its new
    // files don't replace the current ones.
    fx.Start();
    // Generation writes to a console of its own, so the tests can compare the whole text of the
    // other console with what the compile alone prints.
    DiscardingConsole quiet;
    MvNewSearchMachineDb db;
    // A failed ASSERT returns from this helper only; the calling test still runs its own checks
    // afterwards.
    ASSERT_TRUE(GenerateSearchMachineDb(quiet, db));
    if (CompileCategoryDatabases(console, db.records)) {
      EXPECT_EQ(PublishNewSearchDatabases(console, db), MvRebuild::kNew);
    } else {
      DiscardNewGeneration(fx.dir.Path().c_str());
    }
  }
  std::string Cat(const char* file) const { return fx.dir.Read(std::string("data/search/") + file); }
  const SearchMachineRecord& Machine(uint32_t n) {
    const SearchMachineRecord* r = fx.host.GetSearchMachineRecord(n);
    EXPECT_NE(r, nullptr);
    return *r;
  }

  MaintHostFixture fx;
  StepConsole console;
};

TEST_F(CategoryCompileTest, ExampleMachineFromEmptyFiles) {
  WriteExampleMachine("PC1");
  Compile();
  // The end mark is set anew for each category: b.mp3 was not the last record of the index file,
  // but it is PC1's last music record and so gets '>'.
  EXPECT_EQ(Cat("musicname.dat"), NameRec("a.mp3", 0, 1000, '<') + NameRec("b.mp3", 0, 2000, '>'));
  EXPECT_EQ(Cat("musicdir.dat"), CategoryDirRec(kMusicDir, 0, '>'));
  // The offset 20 of c.txt is not copied. It becomes 0, the place of kDocDir's record in
  // docdir.dat.
  EXPECT_EQ(Cat("docname.dat"), NameRec("c.txt", 0, 300, '>'));
  EXPECT_EQ(Cat("docdir.dat"), CategoryDirRec(kDocDir, 0, '>'));
  for (const char* file : {"picname.dat", "picdir.dat", "moviename.dat", "moviedir.dat", "filesname.dat",
                           "filesdir.dat", "othername.dat", "otherdir.dat"})
    EXPECT_EQ(Cat(file), "") << file;

  ASSERT_EQ(fx.host.GetSearchMachineCount(), 1u);
  const SearchMachineRecord& pc1 = Machine(0);
  for (int c = 0; c < SC_COUNT; ++c) {
    // Offset 0 is a real position, the start of the file, so a category without files needs the
    // separate value NoOffset.
    const uint32_t expected = c == SC_MUSIC || c == SC_DOC ? 0 : NoOffset;
    EXPECT_EQ(pc1.NameStart[c], expected) << c;
    EXPECT_EQ(pc1.DirStart[c], expected) << c;
  }
  EXPECT_EQ(pc1.TotalFiles, 3);
  EXPECT_FLOAT_EQ(pc1.TotalBytes, 3300.0f);
  EXPECT_EQ(pc1.CategoryFiles[SC_MUSIC], 2);
  EXPECT_FLOAT_EQ(pc1.CategoryBytes[SC_MUSIC], 3000.0f);
  EXPECT_EQ(pc1.CategoryFiles[SC_DOC], 1);
  EXPECT_EQ(pc1.CategoryFiles[SC_OTHER], 0);
  // The 3300 bytes (1000 + 2000 + 300) round to 0.00 MB at two decimals.
  EXPECT_EQ(console.Text(), "PC1: 0.00 MB in 3 files\n");
}

TEST_F(CategoryCompileTest, SecondMachineFollowsWithItsOwnOffsets) {
  WriteExampleMachine("PC1");
  WriteExampleMachine("PC2");
  Compile();
  const std::string music1 = NameRec("a.mp3", 0, 1000, '<') + NameRec("b.mp3", 0, 2000, '>');
  const std::string musicDir1 = CategoryDirRec(kMusicDir, 0, '>');
  // PC1's last record keeps its '>' when PC2 is appended, because the mark ends a machine's
  // records and not the file. PC2's a.mp3 opens a run and carries the offset of its directory
  // record; b.mp3 continues that run and carries 0.
  EXPECT_EQ(Cat("musicname.dat"),
            music1 + NameRec("a.mp3", static_cast<uint32_t>(musicDir1.size()), 1000, '<') +
                NameRec("b.mp3", 0, 2000, '>'));
  // The link also goes the other way: a directory record holds the offset in the name file where
  // its run of names begins.
  EXPECT_EQ(Cat("musicdir.dat"), musicDir1 + CategoryDirRec(kMusicDir, static_cast<uint32_t>(music1.size()), '>'));
  const std::string doc1 = NameRec("c.txt", 0, 300, '>');
  const std::string docDir1 = CategoryDirRec(kDocDir, 0, '>');
  EXPECT_EQ(Cat("docname.dat"), doc1 + NameRec("c.txt", static_cast<uint32_t>(docDir1.size()), 300, '>'));
  EXPECT_EQ(Cat("docdir.dat"), docDir1 + CategoryDirRec(kDocDir, static_cast<uint32_t>(doc1.size()), '>'));

  ASSERT_EQ(fx.host.GetSearchMachineCount(), 2u);
  const SearchMachineRecord& pc2 = Machine(1);
  EXPECT_STREQ(pc2.MachineName, "PC2");
  // A record with a five-character name takes 14 bytes, so PC2's music names start at 28, after
  // a.mp3 and b.mp3, and its documents at 14, after c.txt.
  EXPECT_EQ(pc2.NameStart[SC_MUSIC], music1.size());
  EXPECT_EQ(pc2.DirStart[SC_MUSIC], musicDir1.size());
  EXPECT_EQ(pc2.NameStart[SC_DOC], doc1.size());
  EXPECT_EQ(pc2.DirStart[SC_DOC], docDir1.size());
  EXPECT_EQ(pc2.NameStart[SC_OTHER], NoOffset);
  EXPECT_EQ(console.Text(), "PC1: 0.00 MB in 3 files\nPC2: 0.00 MB in 3 files\n");
}

TEST_F(CategoryCompileTest, OneByteNameFileGivesOneEmptyOtherRecord) {
  // The single byte is the end mark after an empty name. The offset and size that should follow
  // are absent and read as 0, so the record belongs to the first directory; without an extension
  // it falls into SC_OTHER and still counts as one file.
  fx.WriteIndex("PC1", DirEntry("\\\\PC1\\empty\\"), ">");
  Compile();
  EXPECT_EQ(Cat("othername.dat"), NameRec("", 0, 0, '>'));
  EXPECT_EQ(Cat("otherdir.dat"), CategoryDirRec("\\\\PC1\\empty\\", 0, '>'));
  const SearchMachineRecord& pc1 = Machine(0);
  EXPECT_EQ(pc1.NameStart[SC_OTHER], 0u);
  EXPECT_EQ(pc1.TotalFiles, 1);
  EXPECT_EQ(console.Text(), "PC1: 0.00 MB in 1 files\n");
}

TEST_F(CategoryCompileTest, MachineInOneCategoryLeavesTheOthersUntouched) {
  WriteExampleMachine("PC1");
  // The first directory has 8 characters and a terminator, which puts the second at offset 9.
  fx.WriteIndex("PC2", DirEntry("\\\\PC2\\m\\") + DirEntry("\\\\PC2\\m\\sub\\"),
                NameRec("x.wav", 0, 1) + NameRec("y.wma", 9, 2) + NameRec("z.MP3", 9, 3, '>'));
  Compile();
  const SearchMachineRecord& pc2 = Machine(1);
  for (int c = 0; c < SC_COUNT; ++c) {
    if (c == SC_MUSIC) continue;
    EXPECT_EQ(pc2.NameStart[c], NoOffset) << c;
    EXPECT_EQ(pc2.DirStart[c], NoOffset) << c;
  }
  // The doc files hold only PC1's record, still marked as its last.
  EXPECT_EQ(Cat("docname.dat"), NameRec("c.txt", 0, 300, '>'));
  EXPECT_EQ(Cat("docdir.dat"), CategoryDirRec(kDocDir, 0, '>'));
  // PC2's music: two runs (offsets 0 and 9 of its directory file); the third record continues the second.
  const std::string music1 = NameRec("a.mp3", 0, 1000, '<') + NameRec("b.mp3", 0, 2000, '>');
  const std::string musicDir1 = CategoryDirRec(kMusicDir, 0, '>');
  // PC2 has another directory record after this one, hence '<' and not '>'.
  const std::string run1 = CategoryDirRec("\\\\PC2\\m\\", static_cast<uint32_t>(music1.size()), '<');
  EXPECT_EQ(Cat("musicname.dat"), music1 + NameRec("x.wav", static_cast<uint32_t>(musicDir1.size()), 1) +
                                      NameRec("y.wma", static_cast<uint32_t>(musicDir1.size() + run1.size()), 2) +
                                      NameRec("z.MP3", 0, 3, '>'));
  // The 14 is the length of the x.wav record, the only name in the first run, so the second run
  // begins right behind it.
  EXPECT_EQ(Cat("musicdir.dat"),
            musicDir1 + run1 + CategoryDirRec("\\\\PC2\\m\\sub\\", static_cast<uint32_t>(music1.size() + 14), '>'));
}

TEST_F(CategoryCompileTest, NoMachinesCreatesTwelveEmptyFiles) {
  // No index files are written here, so the two machines of the map give no search records, yet
  // the compile must still create each category file.
  Compile();
  EXPECT_EQ(fx.host.GetSearchMachineCount(), 0u);
  for (const MvCategoryFile& file : kCategoryFiles) {
    EXPECT_TRUE(fx.dir.Exists(std::string("data/search/") + file.fileName)) << file.fileName;
    EXPECT_EQ(Cat(file.fileName), "") << file.fileName;
  }
  EXPECT_EQ(console.Text(), "");
}

TEST_F(CategoryCompileTest, MissingOrEmptyIndexFilesLeaveOnlyTheName) {
  fx.WriteIndex("PC1", DirEntry("\\\\PC1\\s\\"), "");  // empty name file
  // Written directly because fx.WriteIndex takes the contents of both files, and this case needs
  // the name file to be absent, not empty.
  fx.dir.Write("temp/index/PC2.tmd", DirEntry("\\\\PC2\\s\\"));  // no name file at all
  Compile();
  // The name is printed before the machine's files prove usable, and the totals with their line
  // end come only after a compile. Two machines without names therefore share one unfinished line.
  EXPECT_EQ(console.Text(), "PC1: PC2: ");
  const SearchMachineRecord& pc1 = Machine(0);
  EXPECT_EQ(pc1.NameStart[SC_OTHER], NoOffset);
  EXPECT_EQ(pc1.TotalFiles, 0);
}

TEST_F(CategoryCompileTest, UnsoundRecordsAreBoundedByTheMachinesFiles) {
  // A directory offset outside the directory file is skipped; a name longer than 247 characters is
  // compiled whole; a size of 3 GB counts as 3 GB; a record cut short reads its missing bytes as 0.
  const std::string longName = std::string(300, 'n') + ".txt";
  // The size is stored last with its low byte first, as 04 03 02 01. Cutting three bytes leaves
  // 04, and the missing ones count as 0, so the size reads as 4.
  const std::string cut = NameRec("short.txt", 0, 0x01020304);
  // The directory file is 9 bytes long, so offset 500 lies outside it. The 3000000000 is above
  // 2147483647 and would turn negative in a signed 32-bit size.
  fx.WriteIndex("PC1", DirEntry("\\\\PC1\\s\\"),
                NameRec("gone.txt", 500, 7) + NameRec(longName, 0, 3000000000u) + cut.substr(0, cut.size() - 3));
  Compile();
  EXPECT_EQ(Cat("docname.dat"), NameRec(longName, 0, 3000000000u, '<') + NameRec("short.txt", 0, 0x04, '>'));
  EXPECT_EQ(Cat("docdir.dat"), CategoryDirRec("\\\\PC1\\s\\", 0, '>'));
  const SearchMachineRecord& pc1 = Machine(0);
  // The skipped gone.txt is missing from the totals as well as from the category files.
  EXPECT_EQ(pc1.TotalFiles, 2);
  // Near 3 billion neighbouring floats are 256 apart, so this check can't see the 4 bytes of
  // short.txt; the comparison of docname.dat above does.
  EXPECT_FLOAT_EQ(pc1.TotalBytes, 3000000004.0f);
}

TEST_F(CategoryCompileTest, RecordLongerThanAnyFileNameIsPassedOver) {
  // Passing over the long record must not lose the place in the file: kept.txt right behind it is
  // still read, and it alone is counted.
  fx.WriteIndex("PC1", DirEntry("\\\\PC1\\s\\"),
                NameRec(std::string(70000, 'x') + ".txt", 0, 5) + NameRec("kept.txt", 0, 6, '>'));
  Compile();
  EXPECT_EQ(Cat("docname.dat"), NameRec("kept.txt", 0, 6, '>'));
  EXPECT_EQ(Machine(0).TotalFiles, 1);
}

TEST_F(CategoryCompileTest, DirectoryFileLargerThanTheBufferIsReadWhole) {
  const std::string filler(11 * 1024 * 1024, 'd');
  // The 11534336 filler characters and their terminator put the second entry at 11534337, so
  // resolving a.c needs the far end of the directory file.
  const uint32_t lastOffset = static_cast<uint32_t>(filler.size() + 1);
  fx.WriteIndex("PC1", DirEntry(filler) + DirEntry("\\\\PC1\\deep\\"), NameRec("a.c", lastOffset, 1, '>'));
  Compile();
  // The filler directory gets no record, since no name points to it.
  EXPECT_EQ(Cat("docdir.dat"), CategoryDirRec("\\\\PC1\\deep\\", 0, '>'));
  EXPECT_EQ(Cat("docname.dat"), NameRec("a.c", 0, 1, '>'));
}

TEST_F(CategoryCompileTest, MissingSearchDirectoryWritesNothing) {
  WriteExampleMachine("PC1");
  fx.Start();  // the console refuses to start without the folder: it goes while the console runs
  std::filesystem::remove_all(fx.dir.File("data/search"));
  // Generation still succeeds because its file lies in data, not in data/search. The compile then
  // fails at its first category file, prints one line and leads to the discard branch.
  Compile();
  EXPECT_EQ(console.Text(), "&R&*&0& Couldn't create category database musicname.dat: No such file or directory\n");
  EXPECT_FALSE(fx.dir.Exists("data/search"));
  // Nothing of the new generation is in place or left behind.
  EXPECT_FALSE(fx.dir.Exists("data/SearchMachineDB.dat"));
  EXPECT_FALSE(fx.dir.Exists("data/SearchMachineDB.dat.new"));
}

struct ClassifyCase {
  const char* name;
  SearchCategory category;
};
// GoogleTest finds this by argument type and prints the name for a case instead of the raw bytes
// of the struct.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class ClassifyNameTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyNameTest, SortsByWholeCaseBlindExtension) {
  // ClassifyName gets a whole record, not a bare name, so it has to find the end of the name
  // itself.
  const std::string record = NameRec(GetParam().name, 0, 0);
  EXPECT_EQ(ClassifyName(reinterpret_cast<const uint8_t*>(record.data()), record.size()), GetParam().category)
      << GetParam().name;
}

// The last extension decides, as in x.mp3.txt. Three digits, or a letter and two digits, count as
// SC_FILES: .123 and .r01 do, .r1 and .r0x don't. A dot at the very start begins no extension, so
// .c is SC_OTHER while a.c is SC_DOC.
INSTANTIATE_TEST_SUITE_P(
    Names, ClassifyNameTest,
    ::testing::Values(ClassifyCase{"SONG.MP3", SC_MUSIC}, ClassifyCase{"x.mp3.txt", SC_DOC},
                      ClassifyCase{"archive.r01", SC_FILES}, ClassifyCase{"disk.a99", SC_FILES},
                      ClassifyCase{"disk.123", SC_FILES}, ClassifyCase{"disk.x42", SC_FILES},
                      ClassifyCase{"disk.r1", SC_OTHER}, ClassifyCase{"disk.r0x", SC_OTHER},
                      ClassifyCase{"x.mpeg", SC_MOVIE}, ClassifyCase{"a.tar", SC_OTHER},
                      ClassifyCase{"README", SC_OTHER}, ClassifyCase{".profile", SC_OTHER},
                      ClassifyCase{".c", SC_OTHER}, ClassifyCase{"a.c", SC_DOC}, ClassifyCase{"a.H", SC_DOC},
                      ClassifyCase{"pic.JpG", SC_PICTURE}, ClassifyCase{"clip.qt", SC_MOVIE},
                      ClassifyCase{"x.averyverylongextension", SC_OTHER}, ClassifyCase{"setup.MSI", SC_FILES},
                      ClassifyCase{"a.ra", SC_MUSIC}, ClassifyCase{"movie.rm", SC_MOVIE},
                      ClassifyCase{"", SC_OTHER}));

TEST(ExtensionTableTest, HoldsTheEntriesInSearchOrder) {
  int perCategory[SC_COUNT] = {};
  int previous = 0;
  for (const MvExtensionEntry& entry : ExtensionTable) {
    // Entries must stay grouped by category in rising order; a new extension goes into its group,
    // and the count below changes with it.
    EXPECT_GE(entry.category, previous) << entry.extension;
    previous = entry.category;
    ++perCategory[entry.category];
    EXPECT_EQ(entry.extension[0], '.');
  }
  EXPECT_EQ(perCategory[SC_MUSIC], 6);
  EXPECT_EQ(perCategory[SC_PICTURE], 5);
  EXPECT_EQ(perCategory[SC_MOVIE], 7);
  EXPECT_EQ(perCategory[SC_FILES], 11);
  EXPECT_EQ(perCategory[SC_DOC], 9);
  // SC_OTHER is the result for names that match nothing, so it has no entries.
  EXPECT_EQ(perCategory[SC_OTHER], 0);
}

}  // namespace
