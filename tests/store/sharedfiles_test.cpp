// Files shared with other processes on Linux: a regenerated file replaces the old one and never
// truncates it under a reader; a file someone else shrinks never kills the console; one console per
// data directory; a shared name is withdrawn only by the owner of the very file it names.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "apps/mvapmaint/mvmaint.h"
#include "apps/mvservicehost.h"
#include "apps/mvshareddata.h"
#include "mvindexbytes.h"
#include "mvisolation.h"
#include "mvnetbiosfake.h"
#include "mvprobelimits.h"
#include "platform/mapping_guard.h"
#include "platform/shared_mapping.h"
#include "store/mvreplace.h"

using namespace mvtest;

namespace {

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// ---- the guard of the console's own views ----

TEST(MappingGuardTest, AFileShrunkUnderItsViewReadsZerosInsteadOfKillingTheProcess) {
  TempDataDir dir(false);
  const long page = sysconf(_SC_PAGESIZE);
  const size_t size = static_cast<size_t>(page) * 3;
  dir.Write("data/big.dat", std::string(size, 'x'));
  mvplat::SharedMapping mapping;
  ASSERT_TRUE(mapping.Open(dir.File("data/big.dat").c_str(), nullptr));
  const volatile char* view = static_cast<const char*>(mapping.View());
  EXPECT_FALSE(mapping.Shrunk());

  ASSERT_EQ(truncate(dir.File("data/big.dat").c_str(), page + 10), 0);  // another program shrinks it
  EXPECT_EQ(view[10], 'x');                    // still backed by the file
  EXPECT_EQ(view[2 * page + 5], '\0');         // the lost page reads zeros
  EXPECT_TRUE(mapping.Shrunk());
  EXPECT_EQ(mapping.ValidSize(), static_cast<size_t>(page) + 10);
  EXPECT_EQ(view[page + 9], 'x');              // the file's last byte is still its own
  static_cast<char*>(mapping.View())[2 * page] = 'y';  // a write there goes nowhere, and does not fault
  EXPECT_EQ(dir.Read("data/big.dat"), std::string(static_cast<size_t>(page) + 10, 'x'));
  mapping.Close();
  EXPECT_FALSE(mvplat::AnyMappedRangeShrunk() && mvplat::MappedBytesValid(const_cast<const char*>(view)) != SIZE_MAX);
}

// Touches a lost page of a mapping that is not ours; prints "survived" if that did not end it.
void TouchLostPageOfAForeignMapping(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR);
  const long page = sysconf(_SC_PAGESIZE);
  auto* view = static_cast<volatile char*>(mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ, MAP_SHARED, fd, 0));
  if (ftruncate(fd, 1) != 0) std::exit(3);
  std::fprintf(stderr, "read %d\n", view[page + 1]);
  std::fprintf(stderr, "survived\n");
  std::exit(0);
}

TEST(MappingGuardTest, ASigbusOutsideTheGuardedViewsStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDataDir dir(false);
  const long page = sysconf(_SC_PAGESIZE);
  dir.Write("data/guarded.dat", std::string(static_cast<size_t>(page) * 2, 'g'));
  dir.Write("data/foreign.dat", std::string(static_cast<size_t>(page) * 2, 'f'));
  mvplat::SharedMapping guarded;  // the guard is installed and watches this view only
  ASSERT_TRUE(guarded.Open(dir.File("data/guarded.dat").c_str(), nullptr));
  const std::string foreign = dir.File("data/foreign.dat");
  // Without the guard the process dies of SIGBUS (a sanitizer's own handler reports and exits).
  EXPECT_EXIT(TouchLostPageOfAForeignMapping(foreign),
              [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
}

// ---- shared names ----

TEST(SharedNamesIdentityTest, ANameIsWithdrawnOnlyWhileItNamesTheVeryFileThatWasMapped) {
  TempDataDir dir(false);
  const std::string path = dir.File("data/db.dat");
  dir.Write("data/db.dat", "first");
  mvplat::SharedMapping first;
  ASSERT_TRUE(first.Open(path.c_str(), "Global\\Same"));
  // Another owner replaces the file at the same path and publishes the same name for it.
  ASSERT_TRUE(mvstore::ReplaceFileBytes(path.c_str(), "second", 6));
  mvplat::SharedMapping second;
  ASSERT_TRUE(second.Open(path.c_str(), "Global\\Same"));
  first.Close();  // the link's path text is unchanged, but it names another file now
  mvplat::SharedMapping reader;
  ASSERT_TRUE(reader.OpenByName("Global\\Same"));
  EXPECT_EQ(std::string(static_cast<const char*>(reader.View()), reader.Size()), "second");
  second.Close();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.File("names/Global/Same"))));
}

TEST(SharedNamesIdentityTest, NamesDirectoryProblemsAreNamed) {
  TempDataDir dir(false);
  dir.Write("plainfile", "x");
  struct Case {
    std::string names;
    std::string problem;
  };
  std::vector<Case> cases = {{dir.File("plainfile"), "not a directory"},
                             {dir.File("plainfile/names"), std::strerror(ENOTDIR)}};
  if (geteuid() == 0) {
    std::filesystem::create_directory(dir.File("foreign"));
    ASSERT_EQ(chown(dir.File("foreign").c_str(), 65534, 65534), 0);
    cases.push_back({dir.File("foreign"), "belongs to another user"});
  }
  for (const Case& c : cases) {
    setenv("MV_SHARED_NAMES_DIR", c.names.c_str(), 1);
    std::string problem, where;
    EXPECT_EQ(mvplat::SharedNamesDirectory(&problem, &where), "") << c.names;
    EXPECT_EQ(problem, c.problem) << c.names;
    EXPECT_EQ(where, c.names);
  }
}

// ---- one console per data directory ----

// The death test's child runs the test body again from its start; it finds the first console's
// directory in the environment and starts a second console there.
constexpr char kFirstConsoleDir[] = "MVTEST_FIRST_CONSOLE_DIR";

void StartSecondConsole(const std::string& directory) {
  std::filesystem::current_path(directory);
  setenv("MV_SHARED_NAMES_DIR", (directory + "/names").c_str(), 1);
  MvServiceHost second;
  second.Start();
  std::fprintf(stderr, "the second console started\n");
  std::exit(0);
}

// What the first console left: its slots file, control block and published links.
struct FirstConsoleState {
  ino_t monitorInode;
  std::string control;
  std::vector<std::string> links;
  bool operator==(const FirstConsoleState&) const = default;
};

FirstConsoleState StateOf(const TempDataDir& dir) {
  FirstConsoleState state{InodeOf(dir.File("data/SearchMonitor.dat")), dir.Read("data/Control.dat"), {}};
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("names/Global")))
    state.links.push_back(entry.path().filename().string() + " -> " +
                          std::filesystem::read_symlink(entry.path()).string());
  std::sort(state.links.begin(), state.links.end());
  return state;
}

TEST(OneConsolePerDirectoryTest, ASecondConsoleEndsWithTheFatalTextAndChangesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* inherited = std::getenv(kFirstConsoleDir);  // set: this is the death test's child
  std::unique_ptr<TempDataDir> dir;
  std::unique_ptr<MvServiceHost> host;
  RecordingPanelHost panels;
  FirstConsoleState before{};
  if (inherited == nullptr) {
    dir = std::make_unique<TempDataDir>();
    dir->Write("data/SearchMachineDB.dat", std::string(340, '\0'));
    host = std::make_unique<MvServiceHost>();
    host->SetPanelHost(&panels);
    host->Timings().stopWaitMs = 1;
    host->Start();
    SearchMonitorSlot* slot = host->GetSearchMonitorSlot(200);  // a slot the console never frees
    std::strcpy(slot->Origin, "front end");
    MarkSlotInUse(*slot);
    before = StateOf(*dir);
    setenv(kFirstConsoleDir, dir->Path().c_str(), 1);
  }
  const std::string directory = inherited != nullptr ? inherited : dir->Path();
  const std::string expected =
      "Another console is already running in this data directory \\(pid " + std::to_string(getpid()) + "\\)\\.";
  EXPECT_EXIT(StartSecondConsole(directory), ::testing::ExitedWithCode(0), expected);
  unsetenv(kFirstConsoleDir);

  EXPECT_EQ(StateOf(*dir), before) << "the second console changed the first one's files or links";
  EXPECT_TRUE(SlotInUse(*host->GetSearchMonitorSlot(200)));
  host->Stop();

  // Once the first console has stopped, the directory is free again.
  MvServiceHost next;
  next.Timings().stopWaitMs = 1;
  next.Start();
  EXPECT_TRUE(next.IsStarted());
  next.Stop();
}

// ---- a machine map shrunk under the running services ----

// Runs in a network namespace of its own with a hosts file of its own: the ping and IP map
// services echo and look up 127.0.0.1 only.
TEST(ShrunkMachineFilesTest, ServicesLeaveTheLostRecordsAloneAndTheConsoleStopsCleanly) {
  if (!InIsolatedChild()) {
    MV_SKIP_UNLESS_ROOT();
    TestNetns ns;
    if (!ns.Ok()) GTEST_SKIP() << "cannot make a network namespace here";
    RunCurrentTestIsolated({"127.0.0.1 localhost\n", ns.Name()});
    return;
  }
  constexpr uint32_t kMachines = 300;  // several pages of each file
  constexpr uint32_t kKeptMachines = 10;
  // One record in flight: the host name look-ups then run one after the other (several at once
  // race inside the C library's resolver as ThreadSanitizer sees it, whose locks it cannot see).
  ScopedProbeLimits limits{MvProbeLimits{1, 150, 1, 100, 1}};
  TempDataDir dir;
  NetBiosResponderFake netbios;
  ScopedNetBiosPort port{netbios.Port()};
  netbios.AnswerNames({{"LOOPPC"}});
  std::vector<MachineMapRecord> map;
  std::string machines;
  for (uint32_t i = 0; i < kMachines; ++i) {
    const std::string name = "PC" + std::to_string(i);
    map.push_back(MakeMachine("127.0.0.1", name.c_str(), 0, static_cast<int32_t>(i)));  // 0: not indexed
    SearchMachineRecord record{};
    std::strcpy(record.IpAddress, "127.0.0.1");
    std::strcpy(record.MachineName, name.c_str());
    record.MapIndex = static_cast<int32_t>(i);
    machines.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  dir.WriteMachineMap(map);
  dir.Write("data/SearchMachineDB.dat", machines);

  RecordingPanelHost panels;
  MvServiceHost host;
  host.SetPanelHost(&panels);
  host.Timings().pauseStepMs = 1;
  host.Timings().stopWaitMs = 1;
  host.Timings().maintPollMs = 5;
  host.Timings().maintCompileWaitMs = 0;
  host.Start();
  for (int id : {SID_PING, SID_INDEX, SID_IPMAP}) host.StartService(id);
  for (int panel : {1, 3, 4}) ASSERT_TRUE(panels.Panel(panel).WaitForText("Completed Cycle", 30000)) << panel;

  // The map generator (and someone else) rewrite the files in place, shorter.
  ASSERT_EQ(truncate(dir.File("data/ValidMachineMap.dat").c_str(), kKeptMachines * sizeof(MachineMapRecord)), 0);
  ASSERT_EQ(truncate(dir.File("data/SearchMachineDB.dat").c_str(), kKeptMachines * sizeof(SearchMachineRecord)), 0);
  const std::string mapLine =
      "&R&*&0& ValidMachineMap.dat was shrunk by another program: its lost records are left alone until it is "
      "mapped again\n";
  // Each cycle clears its panel: look for the line among everything printed.
  auto printed = [&](int panel, const std::string& line) {
    return WaitUntil([&] {
      for (const std::string& event : panels.Panel(panel).Events())
        if (event == "P:" + line) return true;
      return false;
    }, 30000);
  };
  const std::string dbLine =
      "&R&*&0& SearchMachineDB.dat was shrunk by another program: its lost records are left alone until it is "
      "mapped again\n";
  EXPECT_TRUE(printed(3, mapLine));
  EXPECT_TRUE(printed(4, mapLine));
  EXPECT_TRUE(printed(1, dbLine));
  // The records that kept their file are still there; the lost ones read as none.
  EXPECT_NE(host.GetMachineMapRecord(kKeptMachines - 1), nullptr);
  EXPECT_EQ(host.GetMachineMapRecord(kKeptMachines), nullptr);
  EXPECT_EQ(host.GetMachineMapRecord(kMachines - 1), nullptr);
  EXPECT_EQ(host.GetSearchMachineRecord(kKeptMachines), nullptr);

  // The next maintenance run maps the machine map again and rebuilds the database from it.
  host.StartService(SID_MAINT);
  ASSERT_TRUE(WaitUntil([&] { return !host.Service(SID_MAINT)->IsRunning(); }, 60000));
  EXPECT_NE(panels.Panel(0).Text().find("&R&*&0& Mapped ValidMachineMap.dat again (10 records)\n"), std::string::npos)
      << panels.Panel(0).Text();
  EXPECT_EQ(host.GetMachineMapCount(), kKeptMachines);
  EXPECT_EQ(host.ShrunkMachineFiles() & MVF_MACHINE_MAP, 0u);
  EXPECT_EQ(dir.Read("data/ValidMachineMap.dat").size(), kKeptMachines * sizeof(MachineMapRecord));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("names/Global/MV35_ValidMachineMap")));
  host.Stop();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.File("names/Global/MV35_ValidMachineMap"))));
}

// ---- the search monitor slots: the last run's file used again when whole, else made anew beside it ----

TEST(SharedFilesReplaceTest, SlotsThatCannotBeMadeAnewAreTakenFromTheLastRunWhenWhole) {
  TempDataDir dir;
  {
    MvServiceHost host;
    host.Timings().stopWaitMs = 1;
    host.Start();
    host.Stop();
  }
  // The fresh file cannot be written beside the old one (as on a full disk).
  std::filesystem::create_directory(dir.File("data/SearchMonitor.dat.new"));
  MvServiceHost host;
  host.Timings().stopWaitMs = 1;
  host.Start();
  EXPECT_TRUE(host.IsStarted());
  EXPECT_NE(host.GetSearchMonitorSlot(255), nullptr);
  host.Stop();
}

TEST(SharedFilesReplaceTest, TheLastRunsSlotsAreFreedWhereAFrontEndStillMapsThem) {
  TempDataDir dir;
  {
    MvServiceHost host;
    host.Timings().stopWaitMs = 1;
    host.Start();
    host.Stop();
  }
  mvplat::SharedMapping front;  // a front end still maps the slots of the console's last run
  ASSERT_TRUE(front.Open(dir.File("data/SearchMonitor.dat").c_str(), nullptr));
  static_cast<uint8_t*>(front.View())[530 * 255] = 1;
  MvServiceHost host;
  host.Timings().stopWaitMs = 1;
  host.Start();
  // The whole file is used again: the front end's view keeps its size and sees the slot free.
  EXPECT_EQ(front.Size(), 135680u);
  EXPECT_FALSE(front.Shrunk());
  EXPECT_EQ(static_cast<const uint8_t*>(front.View())[530 * 255], 0);
  EXPECT_EQ(host.GetSearchMonitorSlot(255)->InUse, 0);
  EXPECT_EQ(dir.Read("data/SearchMonitor.dat"), std::string(135680, '\0'));
  EXPECT_FALSE(dir.Exists("data/SearchMonitor.dat.new"));
  host.Stop();
}

}  // namespace
