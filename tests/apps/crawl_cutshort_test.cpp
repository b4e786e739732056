// Crawls that do not end, on a LAN of the test's own (a network namespace, its loopback slowed with
// a token bucket where a crawl must take long): the machine's previous pair is its index until a
// walk completes. A maintenance run during a crawl compiles the previous pair; a crawl killed with
// SIGKILL leaves the previous pair whole for the next start; and a machine that comes up between
// its early echo and its turn is indexed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/mvindexservice.h"
#include "apps/mvmachinefields.h"
#include "apps/mvservicehost.h"
#include "mvisolation.h"
#include "mvprobelimits.h"
#include "mvsamba.h"
#include "mvscriptedftp.h"
#include "mvtestenv.h"
#include "netutils/mvshareindexer.h"

using namespace mvtest;

namespace {

constexpr int kDirectories = 300;

// A share of many small directories: quick on a free loopback, many seconds on a slowed one.
std::string FillShare(SambaServer& smb) {
  const std::string pub = smb.AddShare("pub");
  for (int i = 0; i < kDirectories; ++i) {
    const std::string sub = pub + "/d" + std::to_string(i);
    std::filesystem::create_directories(sub);
    std::ofstream(sub + "/f" + std::to_string(i) + ".txt") << "x";
  }
  return pub;
}

// About 8 KB/s on the namespace's loopback: every SMB exchange now takes its time.
bool SlowDownLoopback() { return std::system("tc qdisc add dev lo root tbf rate 64kbit burst 4kb latency 2s") == 0; }

class CrawlCutShortTest : public ::testing::Test {
 protected:
  void StartHost() {
    host.SetPanelHost(&panels);
    host.Timings().pauseStepMs = 1;
    host.Timings().stopWaitMs = 1;
    host.Timings().monitorPollMs = 5;
    host.Timings().maintPollMs = 20;
    host.Timings().maintCompileWaitMs = 10;
    host.Start();
  }
  void RunOneIndexCycle() {
    host.StartService(SID_INDEX);
    ASSERT_TRUE(panels.Panel(3).WaitForText("Completed Cycle", 60000)) << panels.Panel(3).Text();
    host.StopService(SID_INDEX);
    ASSERT_TRUE(WaitUntil([&] { return !host.IsServiceRunning(SID_INDEX); }, 30000));
  }

  ScopedProbeLimits limits{MvProbeLimits{2, 300, 1, 100}};
  TempDataDir dir;
  RecordingPanelHost panels;
  MvServiceHost host;
};

TEST_F(CrawlCutShortTest, MaintenanceDuringASlowCrawlCompilesThePreviousPair) {
  MV_RUN_IN_OWN_NAMESPACE();
  UseSambaClientHome();
  SambaServer smb;
  FillShare(smb);
  if (!smb.Start()) GTEST_SKIP() << smb.Error();
  ShareIndexSettings().smbPort = smb.Port();
  ShareIndexSettings().smbTimeoutMs = 20000;
  dir.WriteMachineMap({MakeMachine("127.0.0.1", "SLOWPC", 1, 0)});
  StartHost();

  RunOneIndexCycle();  // the previous pair, on a free loopback
  const std::string tmd = dir.Read("temp/index/SLOWPC.tmd");
  const std::string tmn = dir.Read("temp/index/SLOWPC.tmn");
  ASSERT_FALSE(tmn.empty()) << panels.Panel(3).Text();
  StoreLastIndexed(*host.GetMachineMapRecord(0), 1000);  // due again
  host.Timings().maintPollMs = 600;  // the crawl stops at its next entry, which now takes its time

  ASSERT_TRUE(SlowDownLoopback());
  host.StartService(SID_INDEX);
  ASSERT_TRUE(WaitUntil([&] { return dir.Exists("temp/index/SLOWPC.tmd.new"); }, 20000));
  ASSERT_TRUE(panels.Panel(3).WaitForText("(dir)&0& \\\\SLOWPC\\pub\\d", 30000)) << panels.Panel(3).Text();
  host.StartService(SID_MAINT);
  ASSERT_TRUE(WaitUntil([&] { return !host.Service(SID_MAINT)->IsRunning(); }, 90000));

  const std::string maint = panels.Panel(0).Text();
  EXPECT_NE(maint.find("Maintenance completed successfully"), std::string::npos) << maint;
  EXPECT_EQ(maint.find("Deleted"), std::string::npos) << maint;
  EXPECT_EQ(maint.find("Purged"), std::string::npos) << maint;
  EXPECT_NE(panels.Panel(3).Text().find("Indexing stopped, the previous index files are kept\n"), std::string::npos)
      << panels.Panel(3).Text();
  EXPECT_EQ(dir.Read("temp/index/SLOWPC.tmd"), tmd);
  EXPECT_EQ(dir.Read("temp/index/SLOWPC.tmn"), tmn);
  EXPECT_FALSE(dir.Exists("temp/index/SLOWPC.tmd.new"));
  EXPECT_FALSE(dir.Exists("temp/index/SLOWPC.tmn.new"));
  EXPECT_EQ(LoadLastIndexed(*host.GetMachineMapRecord(0)), 1000);
  // The machine is in the new database with every file of its previous pair.
  ASSERT_EQ(host.GetSearchMachineCount(), 1u);
  EXPECT_STREQ(host.GetSearchMachineRecord(0)->MachineName, "SLOWPC");
  EXPECT_EQ(host.GetSearchMachineRecord(0)->TotalFiles, kDirectories);
}

TEST_F(CrawlCutShortTest, CrawlKilledMidWalkLeavesThePreviousPairWholeForTheNextStart) {
  MV_RUN_IN_OWN_NAMESPACE();
  UseSambaClientHome();
  SambaServer smb;
  FillShare(smb);
  if (!smb.Start()) GTEST_SKIP() << smb.Error();
  ShareIndexSettings().smbPort = smb.Port();
  ShareIndexSettings().smbTimeoutMs = 20000;
  ShareIndexSettings().echo = [](const char*) { return true; };
  dir.WriteMachineMap({MakeMachine("127.0.0.1", "KILLPC", 1, 0)});
  const std::string tmd = std::string("\\\\KILLPC\\pub\\") + '\0';
  const std::string tmn = "old.txt>" + std::string(8, '\0');
  dir.Write("temp/index/KILLPC.tmd", tmd);
  dir.Write("temp/index/KILLPC.tmn", tmn);
  ASSERT_TRUE(SlowDownLoopback());

  // The crawl runs in a process of its own, as in the console, and is killed in the middle.
  const pid_t crawler = fork();
  ASSERT_GE(crawler, 0);
  if (crawler == 0) {
    DiscardingConsole console;
    MachineMapRecord record = MakeMachine("127.0.0.1", "KILLPC", 1, 0);
    IndexMachine(console, record, record.MachineName, dir.Path().c_str());
    _exit(0);
  }
  const bool walking = WaitUntil([&] { return dir.Exists("temp/index/KILLPC.tmn.new"); }, 20000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(kill(crawler, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(crawler, &status, 0), crawler);
  ASSERT_TRUE(walking);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(dir.Read("temp/index/KILLPC.tmd"), tmd);
  EXPECT_EQ(dir.Read("temp/index/KILLPC.tmn"), tmn);

  // The next start removes what the killed walk left, and the previous pair stays the index.
  StartHost();
  EXPECT_EQ(dir.Read("temp/index/KILLPC.tmd"), tmd);
  EXPECT_EQ(dir.Read("temp/index/KILLPC.tmn"), tmn);
  EXPECT_FALSE(dir.Exists("temp/index/KILLPC.tmd.new"));
  EXPECT_FALSE(dir.Exists("temp/index/KILLPC.tmn.new"));
}

// The second site is silent when its echo goes ahead (its address is not on the LAN yet) and answers
// by its turn: the early echo has grown old meanwhile, is asked again and the site is indexed. Its
// turn comes after the first site's crawl only one machine at a time.
TEST_F(CrawlCutShortTest, MachineThatComesUpBeforeItsTurnIsIndexed) {
  MV_RUN_IN_OWN_NAMESPACE();
  dir.Write("moravel.ini", "[Moravel]\nIndexRefresh=3600\nIndexExpire=86400\nNameExpire=86400\nIndexParallel=1\n");
  ScopedProbeLimits shortLived{MvProbeLimits{2, 300, 1, 100, 256, 500}};
  const auto slowRoot = [](ScriptedFtpPeer& peer) {
    ServeStandard(peer, {{"/", ""}}, [](ScriptedFtpPeer& p, const std::string& command, const std::string&) {
      if (command.rfind("CWD ", 0) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      p.Send("250 Changed\r\n");
      return true;
    });
  };
  ScriptedFtpServer slow(slowRoot);
  ScriptedFtpServer late([](ScriptedFtpPeer& peer) {
    ServeStandard(peer, {{"/", "-rw-r--r-- 1 a b 5 Jan 1 12:00 here.txt\r\n"}});
  });
  dir.WriteMachineMap({MakeMachine("127.0.0.1", "SLOWSITE", 2, 0), MakeMachine("10.250.7.7", "LATESITE", 2, 1)});
  dir.Write("data/FtpSites.txt", "2\n127.0.0.1\nu\np\n127.0.0.1\n" + std::to_string(slow.Port()) + "\n10.250.7.7\nu\np\n127.0.0.1\n" +
                                     std::to_string(late.Port()) + "\n");
  StartHost();
  host.StartService(SID_INDEX);
  ASSERT_TRUE(panels.Panel(3).WaitForText("SLOWSITE: Indexing as FTP Site", 10000)) << panels.Panel(3).Text();
  ASSERT_EQ(std::system("ip addr add 10.250.7.7/32 dev lo"), 0);
  ASSERT_TRUE(panels.Panel(3).WaitForText("Completed Cycle", 30000)) << panels.Panel(3).Text();
  host.StopService(SID_INDEX);
  ASSERT_TRUE(WaitUntil([&] { return !host.IsServiceRunning(SID_INDEX); }, 10000));
  const std::string text = panels.Panel(3).Text();
  EXPECT_NE(text.find("&b&\\\\LATESITE: Indexing as FTP Site\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("LATESITE: Machine Offline"), std::string::npos) << text;
  EXPECT_EQ(dir.Read("temp/index/LATESITE.tmn").substr(0, 9), "here.txt>");
}

}  // namespace
