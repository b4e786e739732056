// A whole maintenance run through the real maintenance service of a started host.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>

#include "apps/mvapmaint/mvmaint.h"
#include "apps/mvshareddata.h"
#include "mvindexbytes.h"
#include "platform/clock.h"

using namespace mvtest;

namespace {

int32_t May21At1607() { return 990461220; }  // 2001-05-21 16:07:00 UTC

// The process locale switched to German for the test's life, as the window framework does when the
// environment asks for it. Built from the system's locale sources into the test's own directory.
class ScopedGermanLocale {
 public:
  // The exit status of localedef does not decide: Ok() depends on setlocale, which returns null
  // when the locale cannot be loaded. LOCPATH has to be set first because glibc searches it during
  // setlocale.
  explicit ScopedGermanLocale(const std::string& directory) {
    const std::string command = "localedef -i de_DE -f UTF-8 '" + directory + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(command.c_str()) == -1) return;
    setenv("LOCPATH", directory.c_str(), 1);
    ok_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  }
  ~ScopedGermanLocale() {
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
  }
  bool Ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Runs maintenance on a real host with a fixed clock and time zone, so that panel text can be
// compared whole. debug is declared before fx and is therefore still there while the host is taken
// down.
class MaintRunTest : public ::testing::Test {
 protected:
  // The second machine has no name: it takes part only when ValidException.txt gives it one. tzset
  // makes the C library read the new TZ, and the replaced time source is kept for the destructor.
  MaintRunTest()
      : fx({MakeMachine("10.0.0.1", "PC1", 1, 0), MakeMachine("10.0.0.2", "", 1, 1),
            MakeMachine("10.0.0.3", "BROKEN", 1, 2), MakeMachine("10.0.0.4", "EMPTY", 1, 3)}) {
    setenv("TZ", "UTC", 1);
    tzset();
    previousClock = mvplat::SetTimeSourceForTests(&May21At1607);
  }
  ~MaintRunTest() override { mvplat::SetTimeSourceForTests(previousClock); }

  // Waits until the ping service runs, so that a following maintenance run has a scanner to stop.
  // A failed ASSERT_TRUE leaves only this helper; the calling test goes on.
  void StartHostWithPing(int pauseStepMs = 20) {
    fx.host.SetPanelHost(&panels);
    fx.Start();
    fx.host.Timings().pauseStepMs = pauseStepMs;
    fx.host.StartService(SID_PING);
    ASSERT_TRUE(WaitUntil([&] { return fx.host.IsServiceRunning(SID_PING); }));
  }
  // Joins the printed text of panel 0, dropping the "P:" prefix. Any other event becomes a clear
  // marker, so an unexpected one breaks the exact comparisons.
  std::string MaintPanelText() {
    std::string text;
    for (const std::string& event : panels.Panel(0).Events()) text += event.substr(0, 2) == "P:" ? event.substr(2) : "<clear>";
    return text;
  }
  std::vector<std::string> MaintDebugLines() const {
    std::vector<std::string> out;
    for (const std::string& line : debug.Lines())
      if (line.find("Maintenance") != std::string::npos) out.push_back(line);
    return out;
  }

  mvplat::TimeSource previousClock = nullptr;
  DebugCapture debug;
  MaintHostFixture fx;
  RecordingPanelHost panels;
};

TEST_F(MaintRunTest, RunRebuildsTheDatabasesAndEnablesSearching) {
  fx.WriteIndex("PC1", DirEntry("\\\\PC1\\music\\") + DirEntry("\\\\PC1\\docs\\"),
                NameRec("a.mp3", 0, 1048576) + NameRec("b.mp3", 0, 1048576) + NameRec("c.txt", 13, 524288, '>'));
  fx.WriteIndex("FTPSITE", DirEntry("/") + DirEntry("/pub/"), NameRec("x.zip", 2, 10) + NameRec("y.r01", 2, 20, '>'));
  fx.WriteIndex("BROKEN", DirEntry("\\\\BROKEN\\s\\"), NameRec("a.txt", 0, 1));
  fx.WriteIndex("EMPTY", DirEntry("\\\\EMPTY\\s\\"), "");
  // Exceptions are applied before the index files are checked and the database is made; otherwise
  // the FTPSITE files would have no machine of that name in the map.
  fx.dir.Write("data/ValidException.txt", "1\n10.0.0.2\nFTPSITE\n2\n");
  fx.dir.Write("data/MachineException.txt", "1\n10.0.0.1\nAlias\n");
  fx.host.Timings().maintCompileWaitMs = 100;
  StartHostWithPing();
  ASSERT_EQ(fx.host.GetSearchMachineCount(), 0u);

  fx.host.StartService(SID_MAINT);
  fx.host.StartService(SID_MAINT);  // a run in progress launches no second one
  // The host is expected to report false here although a run was started, so the waits for its end
  // ask the service object's own IsRunning().
  EXPECT_FALSE(fx.host.IsServiceRunning(SID_MAINT));
  ASSERT_TRUE(WaitUntil([&] { return !fx.host.Service(SID_MAINT)->IsRunning(); }));

  // The whole text is compared, so it also fixes the order of the steps and shows that the second
  // start added no lines.
  EXPECT_EQ(MaintPanelText(),
            "&R&*&0& Terminated all scanning applications\n"
            "&R&*&0& Flushed memory mapped files\n"
            "&R&*&0* Processing exceptions...\n"
            "  &b&*&0& Proccessed Exception 10.0.0.2 -> FTPSITE\n"
            "&R&*&0* Searching for invalid indexer files...\n"
            "&R&*&)& Purged corrupt datafiles from &b&BROKEN&0& &g&(invalid format)\n"
            "&R&*&)& Deleted empty datafile from &b&EMPTY\n"
            "&R&*&0* Generating Search Machine DB...\n"
            "  &b&*&0& Proccessed Exception PC1 -> Alias\n"
            "&R&*&0* Compiling Search 3.0 Databases...\n"
            "PC1: 2.50 MB in 3 files\n"
            "FTPSITE: 0.00 MB in 2 files\n"
            "&R&* &b&Maintenance completed successfully&0& at 04:07PM on Monday May 21, 2001\n");
  EXPECT_EQ(MaintDebugLines(),
            (std::vector<std::string>{"---- Maintenance Started -----\n", "---- Maintenance Finished -----\n"}));

  // Scanners stopped and not started again; searching enabled.
  EXPECT_FALSE(fx.host.IsServiceRunning(SID_PING));
  EXPECT_NE(panels.Panel(1).Text().find("Service Stopped"), std::string::npos);
  EXPECT_EQ(fx.host.GetControlBlock()->SearchingEnabled, 1);
  EXPECT_FALSE(fx.host.Service(SID_MAINT)->IsStopRequested());

  // Exceptions applied in the map; broken pairs gone, good ones kept.
  EXPECT_STREQ(fx.host.GetMachineMapRecord(1)->MachineName, "FTPSITE");
  EXPECT_EQ(fx.host.GetMachineMapRecord(1)->ScanFlag, 2);
  EXPECT_FALSE(fx.dir.Exists("temp/index/BROKEN.tmn"));
  EXPECT_FALSE(fx.dir.Exists("temp/index/BROKEN.tmd"));
  EXPECT_FALSE(fx.dir.Exists("temp/index/EMPTY.tmd"));
  EXPECT_TRUE(fx.dir.Exists("temp/index/PC1.tmn"));

  // The database is mapped again with the compile's results; the category files are mapped again.
  ASSERT_EQ(fx.host.GetSearchMachineCount(), 2u);
  const SearchMachineRecord* pc1 = fx.host.GetSearchMachineRecord(0);
  EXPECT_STREQ(pc1->ExceptionName, "Alias");
  EXPECT_EQ(pc1->CategoryFiles[SC_MUSIC], 2);
  const SearchMachineRecord* ftp = fx.host.GetSearchMachineRecord(1);
  EXPECT_STREQ(ftp->MachineName, "FTPSITE");
  EXPECT_EQ(ftp->CategoryFiles[SC_FILES], 2);
  EXPECT_EQ(ftp->NameStart[SC_MUSIC], NoOffset);
  // The mp3 names fill views 0 and 1, the zip and r01 names 6 and 7, the txt name 8 and 9; a
  // category file without records has no view and gives null.
  for (int n = 0; n < kCategoryFileCount; ++n) {
    const bool hasRecords = n == 0 || n == 1 || n == 6 || n == 7 || n == 8 || n == 9;  // music, files, doc
    EXPECT_EQ(fx.host.GetCategoryView(n) != nullptr, hasRecords) << kCategoryFiles[n].fileName;
  }
  const std::string filesName = fx.dir.Read("data/search/filesname.dat");
  ASSERT_GE(filesName.size(), 5u);
  EXPECT_EQ(std::string(static_cast<const char*>(fx.host.GetCategoryView(6)), 5), "x.zip");
}

TEST_F(MaintRunTest, LinesKeepTheirFormWhateverTheProcessLocale) {
  // A German locale would give "2,50 MB" and "Montag" to formatting that follows the process
  // locale. The sizes below again sum to 2621440 bytes, hence 2.50 MB.
  ScopedGermanLocale german(fx.dir.Path());
  if (!german.Ok()) GTEST_SKIP() << "no de_DE locale can be built here";
  fx.WriteIndex("PC1", DirEntry("\\\\PC1\\s\\"), NameRec("a.mp3", 0, 1048576) + NameRec("b.txt", 0, 1572864, '>'));
  fx.host.SetPanelHost(&panels);
  fx.Start();
  fx.host.StartService(SID_MAINT);
  ASSERT_TRUE(WaitUntil([&] { return !fx.host.Service(SID_MAINT)->IsRunning(); }));
  const std::string text = MaintPanelText();
  EXPECT_NE(text.find("PC1: 2.50 MB in 2 files\n"), std::string::npos) << text;
  EXPECT_NE(text.find("successfully&0& at 04:07PM on Monday May 21, 2001\n"), std::string::npos) << text;
}

TEST_F(MaintRunTest, ShutDownDuringARunLeavesSearchingDisabled) {
  fx.WriteIndex("PC1", DirEntry("\\\\PC1\\s\\"), NameRec("a.txt", 0, 1, '>'));
  fx.host.SetPanelHost(&panels);
  fx.Start();
  // Stretches the compile step so that Stop() can fall inside the run, once the panel shows
  // "Compiling".
  fx.host.Timings().maintCompileWaitMs = 300;
  fx.host.StartService(SID_MAINT);
  ASSERT_TRUE(WaitUntil([&] { return MaintPanelText().find("Compiling") != std::string::npos; }));
  fx.host.Stop();  // waits for the run, which goes to its end
  EXPECT_NE(MaintPanelText().find("Maintenance completed successfully"), std::string::npos);
  // A completed run enables searching, so the stop has to have the last word; the flag is read
  // from the file because the host has already stopped.
  EXPECT_EQ(fx.dir.Read("data/Control.dat")[0], '\0') << "the stopped console left searching enabled";
}

TEST_F(MaintRunTest, ScannerThatDoesNotStopEndsTheRunWithSearchingDisabled) {
  fx.WriteIndex("PC1", DirEntry("\\\\PC1\\s\\"), NameRec("a.txt", 0, 1, '>'));
  // The ping service sees the stop only after a pause step that outlasts all 100 polls.
  StartHostWithPing(3000);
  ASSERT_TRUE(WaitUntil([&] { return panels.Panel(1).Text().find("Completed Cycle") != std::string::npos; }));
  // At 1 ms a poll, 100 polls take about 0.1 s, far less than the 3 s pause step the ping service
  // enters after its completed cycle.
  fx.host.Timings().maintPollMs = 1;
  // Set to enabled first, so that the 0 checked below proves the run cleared it.
  StoreSearchingEnabled(*fx.host.GetControlBlock(), true);
  fx.host.StartService(SID_MAINT);
  ASSERT_TRUE(WaitUntil([&] { return !fx.host.Service(SID_MAINT)->IsRunning(); }));
  EXPECT_EQ(MaintPanelText(),
            "&R&[ * * &0&Maintenance Service failed to terminate all scanning apps &R&* * ]\n");
  EXPECT_EQ(MaintDebugLines(), (std::vector<std::string>{"---- Maintenance Started -----\n"}));
  EXPECT_EQ(fx.host.GetControlBlock()->SearchingEnabled, 0);
  EXPECT_FALSE(fx.dir.Exists("data/SearchMachineDB.dat"));
}

TEST_F(MaintRunTest, StopScannersReturnsAtOnceWhenAllAreIdle) {
  fx.Start();
  // One wait of this length before the first look at the scanners would already break the
  // one-second limit.
  fx.host.Timings().maintPollMs = 5000;
  StoreSearchingEnabled(*fx.host.GetControlBlock(), true);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(StopScanners());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  EXPECT_EQ(fx.host.GetControlBlock()->SearchingEnabled, 0);
}

}  // namespace
