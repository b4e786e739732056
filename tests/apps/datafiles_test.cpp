// Loading and unloading the shared data files, and the record accessors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "apps/mvservicehost.h"
#include "mvindexbytes.h"
#include "mvtestenv.h"
#include "platform/shared_mapping.h"

using ::testing::HasSubstr;
using mvtest::TempDataDir;

namespace {

// Start's fatal text for an unusable machine map. The tests append the path and a reason in
// parentheses, so each cause of failure is told apart by its ending.
constexpr char kMachineMapMessage[] =
    "ValidMachineMap not found (or empty). Please generate before running MoravelSearch.";

// The data directory is declared before the host, so it is made first and removed last, after the
// host has been destroyed. SetUp only shortens the waits and leaves the host unstarted, so each
// test can arrange its files before it calls Start.
class DataFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Timings().stopWaitMs = 1;
    host.Timings().monitorPollMs = 1;
  }
  TempDataDir dir;
  MvServiceHost host;
};

TEST_F(DataFilesTest, MachineMapRecordsAreCountedAndAddressed) {
  host.ReadConfig();
  dir.WriteMachineMap({mvtest::MakeMachine("10.0.0.1", "A", 1, 0), mvtest::MakeMachine("10.0.0.2", "B", 1, 1),
                       mvtest::MakeMachine("10.0.0.3", "C", 1, 2)});
  // The two flags are loaded in one call: the missing search database makes the result false, yet
  // the map is loaded and its three records can be used.
  EXPECT_FALSE(host.LoadFiles(MVF_MACHINE_MAP | MVF_SEARCH_MACHINE_DB));  // no search database
  EXPECT_EQ(host.GetMachineMapCount(), 3u);
  EXPECT_EQ(host.GetMachineMapRecord(3), nullptr);
  auto* first = reinterpret_cast<uint8_t*>(host.GetMachineMapRecord(0));
  // Records lie back to back at 116 bytes each, so record 2 begins 232 bytes after record 0.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(host.GetMachineMapRecord(2)), first + 2 * 116);
  EXPECT_TRUE(host.PassedOverMapRecordLines().empty());
  host.UnloadFiles(MVF_MACHINE_MAP);
  EXPECT_EQ(host.GetMachineMapRecord(0), nullptr);
  EXPECT_EQ(host.GetMachineMapCount(), 3u);  // the count stays after unloading
}

TEST_F(DataFilesTest, AMapThatIsNoWholeNumberOfRecordsIsRefusedLikeAnEmptyOne) {
  // 1 and 115 bytes are less than one record, 117 is one record and a byte, and 242 is two records
  // (232) and ten bytes.
  for (const size_t bytes : {1u, 115u, 117u, 242u}) {
    SCOPED_TRACE(bytes);
    dir.Write("data/ValidMachineMap.dat", std::string(bytes, '\0'));
    // EXPECT_EXIT runs Start in a child process, so the host of this process stays unstarted and
    // can be used again for the next size. The exit code is 0 even for a fatal start, which leaves
    // the message as the only sign of the cause.
    EXPECT_EXIT(host.Start(), ::testing::ExitedWithCode(0),
                HasSubstr(std::string(kMachineMapMessage) + " (" + dir.File("data/ValidMachineMap.dat") + ": " +
                          std::to_string(bytes) + " bytes are not a whole number of 116-byte records)"));
  }
}

TEST_F(DataFilesTest, RecordsThatFailTheirCheckArePassedOverAndNeverWrittenInto) {
  MachineMapRecord garbage = mvtest::MakeMachine("10.0.0.9", "", 1, 0);
  std::memset(garbage.IpAddress, 'A', sizeof garbage.IpAddress);  // no terminator
  MachineMapRecord badName = mvtest::MakeMachine("10.0.0.8", "", 1, 2);
  // Filling the whole field leaves no NUL in it, so the name fails the same terminator check as
  // the address of record 0.
  std::memset(badName.MachineName, 0x01, sizeof badName.MachineName);
  dir.WriteMachineMap({garbage, mvtest::MakeMachine("10.0.0.1", "PC1", 1, 1), badName});
  // The exception's address is a run of the letter that fills record 0's address field. Renaming
  // that record would change its bytes, which the comparison at the end would show.
  dir.Write("data/ValidException.txt", "1\nAAAAAAAAAAAAAAAA\nNEWNAME\n2\n");
  // This pair gives the valid machine something to compile, so the maintenance run has exactly one
  // machine to put into the database.
  dir.Write("temp/index/PC1.tmd", mvtest::DirEntry("\\\\PC1\\s\\"));
  dir.Write("temp/index/PC1.tmn", mvtest::NameRec("a.txt", 0, 1, '>'));
  // Taken before Start, so that a write during loading is noticed as well as one by the
  // maintenance run.
  const std::string before = dir.Read("data/ValidMachineMap.dat");

  host.Timings().maintPollMs = 5;
  host.Timings().maintCompileWaitMs = 0;
  ::testing::internal::CaptureStderr();
  host.Start();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::vector<std::string> lines = {
      "ValidMachineMap.dat record 0: IpAddress has no terminator in its field; passed over",
      "ValidMachineMap.dat record 2: MachineName has no terminator in its field; passed over"};
  EXPECT_EQ(host.PassedOverMapRecordLines(), lines);
  for (const std::string& line : lines) EXPECT_THAT(err, HasSubstr("MoravelSearch: " + line + "\n"));
  // Records that are passed over keep their place: indexes 0 and 2 give null while PC1 is still
  // found at 1, not moved down to 0.
  EXPECT_EQ(host.GetMachineMapRecord(0), nullptr);
  ASSERT_NE(host.GetMachineMapRecord(1), nullptr);
  EXPECT_EQ(host.GetMachineMapRecord(2), nullptr);

  // A maintenance run applies the exceptions and builds the database without the two records.
  host.StartService(SID_MAINT);
  // The run ends by itself, so the test waits for that instead of stopping the service, which
  // could cut the work short.
  ASSERT_TRUE(mvtest::WaitUntil([&] { return !host.Service(SID_MAINT)->IsRunning(); }));
  EXPECT_EQ(host.GetSearchMachineCount(), 1u);
  host.Stop();
  const std::string after = dir.Read("data/ValidMachineMap.dat");
  // Bytes 0 to 115 are record 0 and those from 232 on are record 2. Record 1, between them, is not
  // compared because it is valid and the host may update it.
  EXPECT_EQ(after.substr(0, 116), before.substr(0, 116));
  EXPECT_EQ(after.substr(232), before.substr(232));
}

TEST_F(DataFilesTest, FatalWhenMachineMapIsMissingOrEmpty) {
  dir.Write("data/ValidMachineMap.dat", "");
  EXPECT_EXIT(host.Start(), ::testing::ExitedWithCode(0),
              HasSubstr(std::string(kMachineMapMessage) + " (" + dir.File("data/ValidMachineMap.dat") + ": the file is empty)"));
  // The control block and a fresh slot file were made before the machine map was looked at.
  EXPECT_EQ(dir.Read("data/Control.dat"), std::string(520, '\0'));
  // 256 slots of 530 bytes make 135680. The child process wrote the file before it exited, so it
  // can be read here.
  EXPECT_EQ(dir.Read("data/SearchMonitor.dat").size(), 135680u);
  dir.Remove("data/ValidMachineMap.dat");
  EXPECT_EXIT(host.Start(), ::testing::ExitedWithCode(0),
              HasSubstr(std::string(kMachineMapMessage) + " (" + dir.File("data/ValidMachineMap.dat") +
                        ": No such file or directory)"));
  // A named pipe under the name ends the start with its reason instead of a wait.
  ASSERT_EQ(mkfifo(dir.File("data/ValidMachineMap.dat").c_str(), 0600), 0);
  EXPECT_EXIT(host.Start(), ::testing::ExitedWithCode(0),
              HasSubstr(std::string(kMachineMapMessage) + " (" + dir.File("data/ValidMachineMap.dat") +
                        ": not a regular file)"));
}

// The faults pile up on purpose: the template stays missing while the slot file fails, and the
// slot file stays a directory while the control block fails. Each expected message therefore also
// pins the order in which Start makes its checks.
TEST_F(DataFilesTest, FatalStartUpConditions) {
  dir.Remove("data/SearchTemplate.html");
  EXPECT_EXIT(host.Start(), ::testing::ExitedWithCode(0),
              HasSubstr("MoravelSearch requires SearchTemplate.html to be present in data directory. (" +
                        dir.File("data/SearchTemplate.html") + ": No such file or directory)"));

  std::filesystem::create_directory(dir.File("data/SearchMonitor.dat.tmp"));
  // A directory cannot be renamed onto a regular file, so the name has to be freed first.
  dir.Remove("data/SearchMonitor.dat");
  std::filesystem::rename(dir.File("data/SearchMonitor.dat.tmp"), dir.File("data/SearchMonitor.dat"));
  EXPECT_EXIT(host.Start(), ::testing::ExitedWithCode(0),
              HasSubstr("Couldn't generate SearchMonitor.dat -- check paths. " + dir.File("data/SearchMonitor.dat") + ": "));

  // The earlier starts leave a regular control file behind, which would keep a directory from
  // being created under that name.
  dir.Remove("data/Control.dat");
  std::filesystem::create_directories(dir.File("data/Control.dat"));
  EXPECT_EXIT(host.Start(), ::testing::ExitedWithCode(0),
              HasSubstr("Couldn't generate control.dat -- check paths. " + dir.File("data/Control.dat") + ": Is a directory\n"));
  std::filesystem::remove_all(dir.File("data/Control.dat"));
  ASSERT_EQ(mkfifo(dir.File("data/Control.dat").c_str(), 0600), 0);
  EXPECT_EXIT(host.Start(), ::testing::ExitedWithCode(0),
              HasSubstr("Couldn't generate control.dat -- check paths. " + dir.File("data/Control.dat") +
                        ": not a regular file\n"));
  dir.Remove("data/Control.dat");

  // Moving data takes data/search away too, yet the message must name data, so the parent folder
  // has to be checked before its subfolder.
  for (const char* folder : {"data/search", "temp/index", "data"}) {
    SCOPED_TRACE(folder);
    const std::string moved = dir.Path() + "-moved";
    std::filesystem::rename(dir.File(folder), moved);
    EXPECT_EXIT(host.Start(), ::testing::ExitedWithCode(0),
                HasSubstr("The data directory " + dir.Path() + " lacks the folder " + folder + " (" + dir.File(folder) +
                          ": No such file or directory)"));
    // Put back in each round, so that the next one lacks only its own folder.
    std::filesystem::rename(moved, dir.File(folder));
  }
}

TEST(DataDirectoryTest, TooLongForItsPathsEndsStartUp) {
  TempDataDir dir;
  // Each step adds 21 characters and the loop ends at the first length of 225 or more. A shorter
  // starting path therefore ends between 225 and 245.
  std::string deep = dir.Path();
  while (deep.size() < 225) deep += "/" + std::string(20, 'd');  // fits the 258-byte buffer, not the paths
  std::filesystem::create_directories(deep);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  // Write takes a path relative to the temporary directory, so that prefix and its slash are cut
  // off.
  dir.Write(deep.substr(dir.Path().size() + 1) + "/moravel.ini", "IndexRefresh=1\nIndexExpire=1\nNameExpire=1\n");
  MvServiceHost host;
  EXPECT_EXIT(host.Start(), ::testing::ExitedWithCode(0), HasSubstr("The data directory path is too long"));
}

TEST_F(DataFilesTest, StartWithoutSearchDatabaseDisablesSearching) {
  host.Start();
  EXPECT_EQ(host.GetSearchMachineCount(), 0u);
  EXPECT_EQ(host.GetSearchMachineRecord(0), nullptr);
  EXPECT_EQ(host.GetControlBlock()->SearchingEnabled, 0);
}

TEST_F(DataFilesTest, StartWithSearchDatabaseEnablesSearching) {
  // 687 bytes are two records of 340 and seven left over. The remainder is not counted and does
  // not stop the start, unlike a partial record in the machine map.
  dir.Write("data/SearchMachineDB.dat", std::string(340 * 2 + 7, '\0'));
  host.Start();
  EXPECT_EQ(host.GetSearchMachineCount(), 2u);
  ASSERT_NE(host.GetSearchMachineRecord(1), nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(host.GetSearchMachineRecord(1)),
            reinterpret_cast<uint8_t*>(host.GetSearchMachineRecord(0)) + 340);
  EXPECT_EQ(host.GetSearchMachineRecord(2), nullptr);
  EXPECT_EQ(host.GetControlBlock()->SearchingEnabled, 1);
  host.Stop();
  EXPECT_EQ(dir.Read("data/Control.dat")[0], '\0');  // searching disabled at shut-down
}

// The offsets used here divide the 520 bytes into the searching flag at 0, bytes 1 to 7 that the
// host leaves alone, the directory text in 8 to 263, and 256 more untouched bytes from 264.
TEST_F(DataFilesTest, ControlBlockKeepsForeignBytesAndShortFilesAreExtended) {
  std::string control(10, '\0');
  control[5] = 0x77;
  dir.Write("data/Control.dat", control);
  host.Start();
  host.Stop();
  const std::string after = dir.Read("data/Control.dat");
  ASSERT_EQ(after.size(), 520u);
  EXPECT_EQ(after[5], 0x77);
  EXPECT_EQ(after.substr(8, dir.Path().size()), dir.Path());
  EXPECT_EQ(after.substr(264), std::string(256, '\0'));

  // A non-zero fill shows which bytes the host writes: kept ones still read 0x11, while the
  // padding of the directory field reads zero.
  std::string full(520, '\x11');
  dir.Write("data/Control.dat", full);
  host.Start();
  host.Stop();
  const std::string kept = dir.Read("data/Control.dat");
  EXPECT_EQ(kept.substr(264), std::string(256, '\x11'));
  EXPECT_EQ(kept.substr(1, 7), std::string(7, '\x11'));
  // The directory field is NUL-padded after the text.
  EXPECT_EQ(kept.substr(8 + dir.Path().size(), 256 - dir.Path().size()), std::string(256 - dir.Path().size(), '\0'));
}

// Tells a file rewritten in place, which keeps its inode, from a new file put under the same name.
// A failed stat gives 0.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(DataFilesTest, SearchMonitorFileIsEmptyAfterEveryStartAndReusedWhenWhole) {
  // Slots the front end left in use, with their texts, and a slot file of the wrong size.
  std::string used(135680, '\0');
  // The first slot, one in between and the last, whose 530 bytes begin at 135150 and end exactly
  // at the end of the file.
  for (const size_t slot : {0u, 7u, 255u}) {
    used[slot * 530] = 1;
    // Each replacement has the length of what it replaces, so the file keeps its whole size and
    // the host has no reason to discard it.
    used.replace(slot * 530 + 1, 6, "origin");
    used.replace(slot * 530 + 18, 3, "req");
  }
  const struct {
    const char* what;
    std::string bytes;
    bool reused;  // the same file, its slots freed where they are
  } cases[] = {{"whole, slots in use", used, true}, {"not whole", std::string(1000, '\x01'), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("data/SearchMonitor.dat", c.bytes);
    // Read after the write and before Start, so only what Start does can change the inode.
    const ino_t before = InodeOf(dir.File("data/SearchMonitor.dat"));
    host.Start();
    EXPECT_EQ(dir.Read("data/SearchMonitor.dat"), std::string(135680, '\0'));
    EXPECT_EQ(InodeOf(dir.File("data/SearchMonitor.dat")) == before, c.reused);
    EXPECT_FALSE(dir.Exists("data/SearchMonitor.dat.new"));
    host.Stop();
  }
  // A link under the name is replaced, never written through.
  dir.Write("elsewhere.dat", used);
  dir.Remove("data/SearchMonitor.dat");
  std::filesystem::create_symlink(dir.File("elsewhere.dat"), dir.File("data/SearchMonitor.dat"));
  host.Start();
  // The link's target still holds its used slots, so clearing happened in a new file and not
  // through the link.
  EXPECT_EQ(dir.Read("elsewhere.dat"), used);
  EXPECT_FALSE(std::filesystem::is_symlink(dir.File("data/SearchMonitor.dat")));
  EXPECT_EQ(dir.Read("data/SearchMonitor.dat"), std::string(135680, '\0'));
  auto* first = reinterpret_cast<uint8_t*>(host.GetSearchMonitorSlot(0));
  EXPECT_EQ(reinterpret_cast<uint8_t*>(host.GetSearchMonitorSlot(255)), first + 255 * 530);
  EXPECT_EQ(host.GetSearchMonitorSlot(256), nullptr);
}

TEST_F(DataFilesTest, MissingOrEmptyCategoryFileLeavesOnlyItsViewNull) {
  for (int n = 0; n < kCategoryFileCount; ++n)
    dir.Write(std::string("data/search/") + kCategoryFiles[n].fileName, "x");
  dir.Remove("data/search/picdir.dat");
  dir.Write("data/search/moviedir.dat", "");
  host.Start();
  for (int n = 0; n < kCategoryFileCount; ++n) {
    // 3 and 5 are the places in the category table of the removed picture file and the emptied
    // movie file. An empty file counts as missing.
    const bool expectNull = n == 3 || n == 5;
    EXPECT_EQ(host.GetCategoryView(n) == nullptr, expectNull) << kCategoryFiles[n].fileName;
  }
  EXPECT_EQ(host.GetCategoryView(12), nullptr);
  EXPECT_FALSE(mvplat::SharedNamePath("Global\\mv35_picturename").empty());
  EXPECT_TRUE(std::filesystem::is_symlink(mvplat::SharedNamePath("Global\\mv35_picturename")));
  // A category without a view publishes no name. The exists call follows links, so a link to
  // nothing would also count as absent.
  EXPECT_FALSE(std::filesystem::exists(mvplat::SharedNamePath("Global\\mv35_picturedir")));
}

TEST_F(DataFilesTest, UnloadingAllKeepsTheTemplateAndItsName) {
  // One whole record, so that the search database is loaded and its name is among those published.
  dir.Write("data/SearchMachineDB.dat", std::string(340, '\0'));
  host.Start();
  const char* names[] = {"Global\\MV35_ValidMachineMap", "Global\\MV35_SearchMachineDB", "Global\\MV35_MoravelControl",
                         "Global\\MV35_SearchMonitor", "Global\\MV35_MoravelHTML"};
  for (const char* name : names) EXPECT_TRUE(std::filesystem::is_symlink(mvplat::SharedNamePath(name))) << name;
  host.Stop();
  // Stops before the fifth name, the template's, which must outlive Stop.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(std::filesystem::exists(mvplat::SharedNamePath(names[i]))) << names[i];
  // A second mapping opened by name alone, as a separate reader would do it, shows that the
  // content is still there after Stop and not just the name.
  mvplat::SharedMapping front;
  ASSERT_TRUE(front.OpenByName("Global\\MV35_MoravelHTML"));
  EXPECT_EQ(std::string(static_cast<char*>(front.View()), front.Size()), dir.Read("data/SearchTemplate.html"));
}

TEST_F(DataFilesTest, FlushMachineFilesWritesRecordChanges) {
  host.Start();
  MachineMapRecord* record = host.GetMachineMapRecord(0);
  ASSERT_NE(record, nullptr);
  // Four different bytes make the order visible: LastSeen is at offset 104 and is stored low byte
  // first, as 04 03 02 01.
  record->LastSeen = 0x01020304;
  host.FlushMachineFiles();
  // Read while the host is still running, so the change must have reached the file without the
  // help of Stop.
  EXPECT_EQ(dir.Read("data/ValidMachineMap.dat").substr(104, 4), std::string("\x04\x03\x02\x01", 4));
}

}  // namespace
