// Index cycles with several machines crawled at once (moravel.ini IndexParallel), through the
// service's real body on a started host, against a real smbd and FTP sites on loopback: the same
// pairs, LastIndexed writes and panel lines, in the same order, as one machine at a time; a slow
// machine at the head of the map holds back only the lines of the crawls behind it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/mvconsolestatus.h"
#include "apps/mvcrawlapart.h"
#include "apps/mvservicehost.h"
#include "mvpyftpd.h"
#include "mvsamba.h"
#include "mvscriptedftp.h"
#include "mvtestenv.h"
#include "netutils/mvshareindexer.h"
#include "platform/clock.h"

namespace {

using mvtest::MakeMachine;
using Clock = std::chrono::system_clock;

constexpr int32_t kNow = 1700000000;
int32_t FixedNow() { return kNow; }

const char* const kServers[] = {"SRVA", "SRVB", "SRVC", "SRVD", "SRVE"};
constexpr const char* kOffline = "127.0.0.9";  // the address whose echo gets no answer

struct CycleResult {
  std::string panel;
  std::vector<int32_t> lastIndexed;
  std::vector<std::string> pairs;  // each machine's .tmd and .tmn
};

class IndexParallelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mvtest::UseSambaClientHome();
    smb_ = new mvtest::SambaServer;
    const std::string docs = smb_->AddShare("docs");
    std::filesystem::create_directories(docs + "/sub/deeper");
    for (size_t i = 0; i < 40; ++i) std::ofstream(docs + "/sub/file" + std::to_string(i)) << std::string(i, 'x');
    std::ofstream(docs + "/sub/deeper/last.txt") << "z";
    smb_->AddShare("music");
    started_ = smb_->Start();
  }
  static void TearDownTestSuite() {
    delete smb_;
    smb_ = nullptr;
  }
  void SetUp() override {
    if (!started_) GTEST_SKIP() << smb_->Error();
    previousClock_ = mvplat::SetTimeSourceForTests(FixedNow);
    ShareIndexSettings().echo = [](const char* address) { return std::strcmp(address, kOffline) != 0; };
    ShareIndexSettings().smbTimeoutMs = 5000;
    ShareIndexSettings().smbPort = smb_->Port();
  }
  void TearDown() override {
    mvplat::SetTimeSourceForTests(previousClock_);
    ShareIndexSettings() = MvShareIndexSettings{};
  }

  // One whole cycle over map in a data directory of its own.
  CycleResult RunCycle(int parallel, const std::vector<MachineMapRecord>& map, const std::string& ftpSites) {
    mvtest::TempDataDir dir;
    dir.Write("moravel.ini", "IndexRefresh=3600\nIndexExpire=86400\nNameExpire=86400\nIndexParallel=" +
                                 std::to_string(parallel) + "\n");
    dir.Write("data/FtpSites.txt", ftpSites);
    dir.WriteMachineMap(map);
    mvtest::RecordingPanelHost panels;
    MvServiceHost host;
    host.SetPanelHost(&panels);
    host.Timings().stopWaitMs = 1;
    host.Timings().monitorPollMs = 5;
    host.Start();
    host.StartService(SID_INDEX);
    EXPECT_TRUE(panels.Panel(3).WaitForText("Completed Cycle", 60000)) << panels.Panel(3).Text();
    host.StopService(SID_INDEX);
    EXPECT_TRUE(mvtest::WaitUntil([&] { return !host.IsServiceRunning(SID_INDEX); }, 10000));
    CycleResult result;
    result.panel = panels.Panel(3).Text();
    for (uint32_t i = 0; i < host.GetMachineMapCount(); ++i) {
      const MachineMapRecord& record = *host.GetMachineMapRecord(i);
      result.lastIndexed.push_back(record.LastIndexed);
      char name[17] = {};
      std::memcpy(name, record.MachineName, 16);
      const std::string base = std::string("temp/index/") + name;
      result.pairs.push_back(dir.Exists(base + ".tmd") ? dir.Read(base + ".tmd") + "|" + dir.Read(base + ".tmn") : "-");
    }
    host.Stop();
    return result;
  }

  static mvtest::SambaServer* smb_;
  static bool started_;
  mvplat::TimeSource previousClock_ = nullptr;
};
mvtest::SambaServer* IndexParallelTest::smb_ = nullptr;
bool IndexParallelTest::started_ = false;

// Sites listed under their map addresses, every one served on 127.0.0.1.
std::string SiteList(const std::vector<std::pair<std::string, int>>& sites, const std::string& user,
                     const std::string& password) {
  std::string list = std::to_string(sites.size()) + "\n";
  for (const auto& [address, port] : sites)
    list += address + "\n" + user + "\n" + password + "\n127.0.0.1\n" + std::to_string(port) + "\n";
  return list;
}

TEST_F(IndexParallelTest, OneAndFourAtOnceGiveTheSameCycle) {
  mvtest::PyFtpServer ftp;
  ftp.WriteFile("pub/notes.txt", "12345");
  ftp.WriteFile("pub/more/deep.bin", "1");
  ASSERT_TRUE(ftp.Start());
  std::vector<MachineMapRecord> map;
  map.push_back(MakeMachine("127.0.0.1", "SRVA", 1, 0));
  map.push_back(MakeMachine("127.0.0.2", "FTPSITE", 2, 1));
  map.push_back(MakeMachine("127.0.0.1", "NOIDX", 0, 2));
  for (int i = 1; i < 5; ++i) map.push_back(MakeMachine("127.0.0.1", kServers[i], 1, static_cast<int32_t>(map.size())));
  map.push_back(MakeMachine("127.0.0.3", "NOSITE", 2, static_cast<int32_t>(map.size())));
  map.push_back(MakeMachine(kOffline, "GONEPC", 1, static_cast<int32_t>(map.size())));
  const std::string sites = SiteList({{"127.0.0.2", ftp.Port()}}, ftp.User(), ftp.Password());

  const CycleResult one = RunCycle(1, map, sites);
  const CycleResult four = RunCycle(4, map, sites);
  EXPECT_EQ(four.panel, one.panel);
  EXPECT_EQ(four.lastIndexed, one.lastIndexed);
  EXPECT_EQ(four.pairs, one.pairs);
  // Every crawl did its work: each server's pair holds the deepest file, the site its files.
  for (size_t i = 0; i < map.size(); ++i) {
    if (map[i].ScanFlag != 1 || std::strcmp(map[i].IpAddress, kOffline) == 0) continue;
    EXPECT_NE(four.pairs[i].find("last.txt"), std::string::npos) << i;
    EXPECT_EQ(four.lastIndexed[i], kNow) << i;
  }
  EXPECT_NE(four.pairs[1].find("deep.bin"), std::string::npos);
  EXPECT_NE(four.panel.find("&b&\\\\FTPSITE: Indexing as FTP Site\n"), std::string::npos) << four.panel;
  EXPECT_NE(four.panel.find("&R&\\\\NOSITE: FTP Site not found\n"), std::string::npos) << four.panel;
  EXPECT_NE(four.panel.find("&g&\\\\GONEPC: Machine Offline\n  &g&Expired machine\n"), std::string::npos) << four.panel;
}

// The FTP site at the head of the map answers its listing only after a while; the servers behind it
// are crawled meanwhile (their pairs are finished before the site's listing came), and the panel
// still shows the site's lines first.
TEST_F(IndexParallelTest, ASlowMachineAtTheHeadHoldsBackOnlyTheLinesBehindIt) {
  std::atomic<int64_t> listedAt{0};
  mvtest::ScriptedFtpServer slow([&listedAt](mvtest::ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer, {{"/", "-rw-r--r-- 1 a b 4 Jan 1 12:00 slow.txt\r\n"}},
                          [&listedAt](mvtest::ScriptedFtpPeer&, const std::string& command, const std::string&) {
                            if (command == "LIST") {
                              std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                              listedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             Clock::now().time_since_epoch()).count();
                            }
                            return false;
                          });
  });
  std::vector<MachineMapRecord> map = {MakeMachine("127.0.0.2", "SLOWSITE", 2, 0)};
  for (int i = 0; i < 3; ++i) map.push_back(MakeMachine("127.0.0.1", kServers[i], 1, static_cast<int32_t>(map.size())));

  mvtest::TempDataDir dir;
  dir.Write("moravel.ini", "IndexRefresh=3600\nIndexExpire=86400\nNameExpire=86400\nIndexParallel=4\n");
  dir.Write("data/FtpSites.txt", SiteList({{"127.0.0.2", slow.Port()}}, "u", "p"));
  dir.WriteMachineMap(map);
  mvtest::RecordingPanelHost panels;
  MvServiceHost host;
  host.SetPanelHost(&panels);
  host.Timings().stopWaitMs = 1;
  host.Start();
  host.StartService(SID_INDEX);
  // The operator's status names the machine whose listing is awaited (asked of the host directly:
  // the status text also copies the map records, which the crawls write meanwhile).
  EXPECT_TRUE(mvtest::WaitUntil(
      [&] { return host.CrawlsNow().Names() == std::vector<std::string>{"SLOWSITE"}; }, 10000));
  ASSERT_TRUE(panels.Panel(3).WaitForText("Completed Cycle", 60000)) << panels.Panel(3).Text();
  EXPECT_NE(MvConsoleStatusText(host).find("indexing now: none\n"), std::string::npos);
  host.StopService(SID_INDEX);
  ASSERT_TRUE(mvtest::WaitUntil([&] { return !host.IsServiceRunning(SID_INDEX); }, 10000));
  const std::string text = panels.Panel(3).Text();
  host.Stop();

  ASSERT_NE(listedAt.load(), 0);
  for (int i = 0; i < 3; ++i) {
    const std::string tmn = std::string(dir.Path()) + "/temp/index/" + kServers[i] + ".tmn";
    struct stat st {};
    ASSERT_EQ(stat(tmn.c_str(), &st), 0) << tmn;
    const int64_t written = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    EXPECT_LT(written, listedAt.load()) << kServers[i] << " waited for the head";
  }
  const size_t head = text.find("&b&\\\\SLOWSITE: Indexing as FTP Site\n");
  const size_t behind = text.find("&b&\\\\SRVA: \n");
  ASSERT_NE(head, std::string::npos) << text;
  ASSERT_NE(behind, std::string::npos) << text;
  EXPECT_LT(head, behind) << text;
  EXPECT_LT(text.find("&b&\\\\SRVA: \n"), text.find("&b&\\\\SRVB: \n")) << text;
  EXPECT_LT(text.find("&b&\\\\SRVB: \n"), text.find("&b&\\\\SRVC: \n")) << text;
}

// A stop while the crawls run reaches every one of them at once: the site whose listing is awaited
// keeps its previous pair and LastIndexed, the servers finished before keep their new pairs, and the
// panel ends with the lines of the machines done so far, in order, and the stop line.
TEST_F(IndexParallelTest, AStopKeepsThePreviousPairOfEveryCrawlCutShort) {
  std::atomic<bool> listing{false};
  mvtest::ScriptedFtpServer slow([&listing](mvtest::ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer, {{"/", "-rw-r--r-- 1 a b 4 Jan 1 12:00 slow.txt\r\n"}},
                          [&listing](mvtest::ScriptedFtpPeer& p, const std::string& command, const std::string&) {
                            if (command != "LIST") return false;
                            listing = true;
                            p.WaitForClose();  // never answers: only the stop ends the walk
                            return true;
                          });
  });
  std::vector<MachineMapRecord> map = {MakeMachine("127.0.0.2", "SLOWSITE", 2, 0)};
  for (int i = 0; i < 3; ++i) map.push_back(MakeMachine("127.0.0.1", kServers[i], 1, static_cast<int32_t>(map.size())));
  map[0].LastIndexed = kNow - 100000;

  mvtest::TempDataDir dir;
  dir.Write("moravel.ini", "IndexRefresh=3600\nIndexExpire=86400\nNameExpire=86400\nIndexParallel=4\n");
  dir.Write("data/FtpSites.txt", SiteList({{"127.0.0.2", slow.Port()}}, "u", "p"));
  dir.Write("temp/index/SLOWSITE.tmd", "old directory file");
  dir.Write("temp/index/SLOWSITE.tmn", "old name file");
  dir.WriteMachineMap(map);
  mvtest::RecordingPanelHost panels;
  MvServiceHost host;
  host.SetPanelHost(&panels);
  host.Timings().stopWaitMs = 1;
  host.Start();
  host.StartService(SID_INDEX);
  ASSERT_TRUE(mvtest::WaitUntil([&] { return listing.load() && host.CrawlsNow().Names().size() == 1; }, 20000));
  host.StopService(SID_INDEX);
  ASSERT_TRUE(mvtest::WaitUntil([&] { return !host.IsServiceRunning(SID_INDEX); }, 20000));
  const std::string text = panels.Panel(3).Text();
  EXPECT_EQ(host.GetMachineMapRecord(0)->LastIndexed, kNow - 100000);
  for (uint32_t i = 1; i < 4; ++i) EXPECT_EQ(host.GetMachineMapRecord(i)->LastIndexed, kNow) << i;
  host.Stop();

  EXPECT_EQ(dir.Read("temp/index/SLOWSITE.tmd"), "old directory file");
  EXPECT_EQ(dir.Read("temp/index/SLOWSITE.tmn"), "old name file");
  for (int i = 0; i < 3; ++i) EXPECT_NE(dir.Read(std::string("temp/index/") + kServers[i] + ".tmn").find("last.txt"), std::string::npos);
  EXPECT_EQ(text.find("Completed Cycle"), std::string::npos) << text;
  EXPECT_LT(text.find("&b&\\\\SLOWSITE: Indexing as FTP Site\n"), text.find("&b&\\\\SRVA: \n")) << text;
  const std::string stop = "&R&[ * &0&Indexer Service Stopped &R& * ]\n";
  ASSERT_GE(text.size(), stop.size());
  EXPECT_EQ(text.substr(text.size() - stop.size()), stop) << text;
}

// A console whose crawl helper is missing says so for every machine it would crawl at once, and
// the machines keep their previous pairs and LastIndexed (and expire nothing).
TEST_F(IndexParallelTest, AMissingHelperIsSaidAndKeepsEveryPair) {
  const std::string helper = CrawlHelperPathForTests();
  CrawlHelperPathForTests() = "/nonexistent/mvcrawl";
  std::vector<MachineMapRecord> map;
  for (int i = 0; i < 3; ++i) map.push_back(MakeMachine("127.0.0.1", kServers[i], 1, i));
  for (MachineMapRecord& record : map) record.LastIndexed = kNow - 100000;  // also past IndexExpire
  mvtest::TempDataDir dir;
  dir.Write("moravel.ini", "IndexRefresh=3600\nIndexExpire=86400\nNameExpire=86400\nIndexParallel=2\n");
  dir.WriteMachineMap(map);
  for (int i = 0; i < 3; ++i) dir.Write(std::string("temp/index/") + kServers[i] + ".tmn", "old name file");
  mvtest::RecordingPanelHost panels;
  MvServiceHost host;
  host.SetPanelHost(&panels);
  host.Timings().stopWaitMs = 1;
  host.Start();
  host.StartService(SID_INDEX);
  const bool completed = panels.Panel(3).WaitForText("Completed Cycle", 20000);
  host.StopService(SID_INDEX);
  EXPECT_TRUE(mvtest::WaitUntil([&] { return !host.IsServiceRunning(SID_INDEX); }, 10000));
  CrawlHelperPathForTests() = helper;
  const std::string text = panels.Panel(3).Text();
  ASSERT_TRUE(completed) << text;
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(host.GetMachineMapRecord(i)->LastIndexed, kNow - 100000) << i;
  host.Stop();
  const std::string said =
      "  &R&The crawl helper /nonexistent/mvcrawl cannot be started (No such file or directory), the previous index "
      "files are kept\n";
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    at = text.find(said, at);
    ASSERT_NE(at, std::string::npos) << i << "\n" << text;
    ++at;
    EXPECT_EQ(dir.Read(std::string("temp/index/") + kServers[i] + ".tmn"), "old name file");
  }
  EXPECT_EQ(text.find("Expired machine"), std::string::npos) << text;
}

}  // namespace
