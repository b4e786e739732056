// Generation of the search machine database from the machine map and the machine exception list.
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/mvapmaint/mvmaint.h"
#include "mvindexbytes.h"

using namespace mvtest;

namespace {

// Makes the database without the maintenance service, from a map with an unnamed machine and with
// PC4 at position 3 but MapIndex 42, so that the two cannot be mixed up.
class SearchMachineDbTest : public ::testing::Test {
 protected:
  SearchMachineDbTest()
      : fx({MakeMachine("10.0.0.1", "PC1", 1, 0), MakeMachine("10.0.0.2", "", 1, 1),
            MakeMachine("10.0.0.3", "NAMEONLY", 1, 2), MakeMachine("10.0.0.4", "PC4", 2, 42)}) {}

  // Takes generation, compile and publishing in order, each only if the one before succeeded, then
  // reads the database file back as raw records. The compile prints to a separate console, so its
  // lines stay out of the text the tests compare. Two tests call fx.Start() beforehand, so Start()
  // has to bear a second call.
  std::vector<SearchMachineRecord> Generate() {
    fx.Start();
    DiscardingConsole quiet;
    MvNewSearchMachineDb db;
    if (GenerateSearchMachineDb(console, db) && CompileCategoryDatabases(quiet, db.records)) {
      EXPECT_EQ(PublishNewSearchDatabases(console, db), MvRebuild::kNew);
    }
    const std::string bytes = fx.dir.Read("data/SearchMachineDB.dat");
    std::vector<SearchMachineRecord> records(bytes.size() / sizeof(SearchMachineRecord));
    // memcpy must not be given the null pointer an empty vector may return, hence the test for no
    // records.
    if (!records.empty()) std::memcpy(records.data(), bytes.data(), records.size() * sizeof(SearchMachineRecord));
    EXPECT_EQ(bytes.size() % sizeof(SearchMachineRecord), 0u);
    return records;
  }

  MaintHostFixture fx;
  StepConsole console;
};

TEST_F(SearchMachineDbTest, OneRecordPerNamedMachineWithADirectoryFile) {
  fx.dir.Write("temp/index/PC1.tmd", "x");
  fx.dir.Write("temp/index/NAMEONLY.tmn", ">");  // the name file alone does not count
  fx.dir.Write("temp/index/PC4.tmd", "");        // an empty directory file still opens
  fx.dir.Write("data/MachineException.txt",
               "3\n10.0.0.4\nThe FTP archive\n10.0.0.4\nSecond entry\n10.0.0.9\nNobody\n");
  MachineMapRecord* pc4 = nullptr;
  fx.Start();
  pc4 = fx.host.GetMachineMapRecord(3);
  pc4->Online = 1;
  const std::vector<SearchMachineRecord> records = Generate();
  ASSERT_EQ(records.size(), 2u);

  EXPECT_STREQ(records[0].IpAddress, "10.0.0.1");
  EXPECT_STREQ(records[0].MachineName, "PC1");
  EXPECT_STREQ(records[0].ExceptionName, "");
  EXPECT_EQ(records[0].HasException, 0);
  EXPECT_EQ(records[0].MapIndex, 0);

  EXPECT_STREQ(records[1].MachineName, "PC4");
  EXPECT_STREQ(records[1].ExceptionName, "The FTP archive");
  EXPECT_EQ(records[1].HasException, 1);
  EXPECT_EQ(records[1].Online, 1);
  EXPECT_EQ(records[1].MapIndex, 42);  // the field, not the position
  // Neither machine has a name file, so the compile adds nothing and the starting values remain.
  for (const SearchMachineRecord& r : records) {
    EXPECT_EQ(r.TotalFiles, 0);
    EXPECT_EQ(r.TotalBytes, 0.0f);
    for (int c = 0; c < SC_COUNT; ++c) {
      EXPECT_EQ(r.NameStart[c], NoOffset);
      EXPECT_EQ(r.DirStart[c], NoOffset);
      EXPECT_EQ(r.CategoryFiles[c], 0);
    }
  }
  EXPECT_EQ(console.Text(), "  &b&*&0& Proccessed Exception PC4 -> The FTP archive\n");
}

TEST_F(SearchMachineDbTest, EmptyExceptionNameStillCounts) {
  fx.dir.Write("temp/index/PC1.tmd", "x");
  // The blank line is the name. HasException, not the text, tells that an exception applies.
  fx.dir.Write("data/MachineException.txt", "1\n10.0.0.1\n\n");
  const std::vector<SearchMachineRecord> records = Generate();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].HasException, 1);
  EXPECT_EQ(console.Text(), "  &b&*&0& Proccessed Exception PC1 -> \n");
}

TEST_F(SearchMachineDbTest, NoIndexedMachineGivesAnEmptyFile) {
  fx.dir.Write("data/SearchMachineDB.dat", std::string(340, 'x'));  // an earlier database is replaced
  // With no record the steps still succeed and publish a file of zero bytes.
  EXPECT_TRUE(Generate().empty());
  EXPECT_TRUE(fx.dir.Exists("data/SearchMachineDB.dat"));
  EXPECT_EQ(fx.dir.Read("data/SearchMachineDB.dat"), "");
  EXPECT_EQ(console.Text(), "");
}

TEST_F(SearchMachineDbTest, ADirectoryFileThatIsADirectoryGivesNoRecord) {
  fx.dir.Write("temp/index/PC1.tmd", "x");
  // Unlike an empty regular file, which gives a record, a directory of that name gives none.
  std::filesystem::create_directory(fx.dir.File("temp/index/PC4.tmd"));
  fx.dir.Write("temp/index/PC4.tmn", ">");
  const std::vector<SearchMachineRecord> records = Generate();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].MachineName, "PC1");
}

TEST_F(SearchMachineDbTest, TheNewDatabaseReplacesTheOldOneWithoutRewritingIt) {
  fx.dir.Write("temp/index/PC1.tmd", "x");
  fx.dir.Write("data/SearchMachineDB.dat", std::string(3 * 340, 'o'));
  fx.Start();
  // The old file stays mapped while the new one takes its place. Writing into it would change the
  // bytes seen here, and truncating it would make reads of pages past the new end fail with
  // SIGBUS.
  MvMappedFile front;  // a front end's view of the old database
  ASSERT_TRUE(front.Open(fx.dir.File("data/SearchMachineDB.dat").c_str(), nullptr));
  ASSERT_EQ(Generate().size(), 1u);
  EXPECT_FALSE(front.Shrunk());
  EXPECT_EQ(std::string(static_cast<const char*>(front.View()), front.FileSize()), std::string(3 * 340, 'o'));
  EXPECT_FALSE(fx.dir.Exists("data/SearchMachineDB.dat.new"));
}

}  // namespace
