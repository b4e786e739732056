// Parallel index cycles on a LAN of the test's own: a network namespace whose loopback carries one
// address per Samba server (all on the console's one SMB port) and an FTP site, with the kernel's
// echo as the online test. One and four crawls at once give the same pairs, LastIndexed writes and
// panel lines; a server slowed by a token bucket at the head of the map holds back only the lines
// of the crawls behind it, not their work; a stop while every crawl is slowed keeps every previous
// pair.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "apps/mvservicehost.h"
#include "mvisolation.h"
#include "mvpyftpd.h"
#include "mvsamba.h"
#include "mvtestenv.h"
#include "netutils/mvshareindexer.h"
#include "platform/clock.h"

using namespace mvtest;

namespace {

constexpr int32_t kNow = 1700000000;
int32_t FixedNow() { return kNow; }

struct Server {
  const char* name;
  const char* address;
  int directories;
};
// The head of the map has the most to list; the FTP site's key is an address of the LAN too.
const Server kServers[] = {{"HEADSRV", "10.77.0.1", 20}, {"SRVB", "10.77.0.2", 12}, {"SRVC", "10.77.0.3", 8}};
constexpr const char* kSiteAddress = "10.77.0.9";

// A token bucket for what the servers whose addresses match `match` send (a u32 source match into
// its own class of an htb on lo); everything else passes at loopback speed.
bool SlowDown(const std::string& match, const char* rate) {
  const std::string r(rate);
  const std::string tc = "tc qdisc add dev lo root handle 1: htb default 20 && "
                         "tc class add dev lo parent 1: classid 1:20 htb rate 10gbit quantum 60000 && "
                         "tc class add dev lo parent 1: classid 1:10 htb rate " + r + " burst 4kb && "
                         "tc qdisc add dev lo parent 1:10 handle 10: tbf rate " + r + " burst 4kb latency 5s && "
                         "tc filter add dev lo parent 1: protocol ip u32 match ip src " + match + " flowid 1:10";
  return std::system(tc.c_str()) == 0;
}

struct Cycle {
  std::string panel;
  std::vector<int32_t> lastIndexed;
  std::vector<std::string> pairs;
};

class IndexParallelLanTest : public ::testing::Test {
 protected:
  // The LAN: the addresses, one smbd per server, the FTP site. False (with a failure) when it cannot be made.
  bool MakeLan() {
    std::string addresses;
    for (const Server& s : kServers) addresses += std::string("ip addr add ") + s.address + "/32 dev lo && ";
    if (std::system((addresses + "ip addr add " + kSiteAddress + "/32 dev lo").c_str()) != 0) {
      ADD_FAILURE() << "addresses";
      return false;
    }
    UseSambaClientHome();
    port_ = FreeLoopbackPort();
    for (const Server& s : kServers) {
      auto smb = std::make_unique<SambaServer>();
      smb->ListenOn(s.address, port_);
      const std::string share = smb->AddShare("pub");
      for (int i = 0; i < s.directories; ++i) {
        const std::string sub = share + "/d" + std::to_string(i);
        std::filesystem::create_directories(sub);
        std::ofstream(sub + "/" + s.name + std::to_string(i) + ".txt") << std::string(static_cast<size_t>(i), 'x');
      }
      if (!smb->Start()) {
        ADD_FAILURE() << smb->Error();
        return false;
      }
      servers_.push_back(std::move(smb));
    }
    ftp_.WriteFile("pub/notes.txt", "12345");
    ftp_.WriteFile("pub/more/deep.bin", "1");
    if (!ftp_.Start()) {
      ADD_FAILURE() << "pyftpdlib";
      return false;
    }
    ShareIndexSettings().smbPort = port_;
    ShareIndexSettings().smbTimeoutMs = 10000;
    return true;
  }
  void TearDown() override {
    ShareIndexSettings() = MvShareIndexSettings{};
    if (previousClock_ != nullptr) mvplat::SetTimeSourceForTests(previousClock_);
  }

  std::vector<MachineMapRecord> Map() const {
    std::vector<MachineMapRecord> map;
    for (const Server& s : kServers) map.push_back(MakeMachine(s.address, s.name, 1, static_cast<int32_t>(map.size())));
    map.push_back(MakeMachine(kSiteAddress, "FTPSITE", 2, static_cast<int32_t>(map.size())));
    return map;
  }
  void WriteDataDir(TempDataDir& dir, int parallel) const {
    dir.Write("moravel.ini", "IndexRefresh=3600\nIndexExpire=86400\nNameExpire=86400\nIndexParallel=" +
                                 std::to_string(parallel) + "\n");
    dir.Write("data/FtpSites.txt", std::string("1\n") + kSiteAddress + "\n" + ftp_.User() + "\n" + ftp_.Password() +
                                       "\n127.0.0.1\n" + std::to_string(ftp_.Port()) + "\n");
    dir.WriteMachineMap(Map());
  }
  static void StartHost(MvServiceHost& host, RecordingPanelHost& panels) {
    host.SetPanelHost(&panels);
    host.Timings().stopWaitMs = 1;
    host.Timings().monitorPollMs = 5;
    host.Start();
    host.StartService(SID_INDEX);
  }

  Cycle RunCycle(int parallel) {
    TempDataDir dir;
    WriteDataDir(dir, parallel);
    RecordingPanelHost panels;
    MvServiceHost host;
    StartHost(host, panels);
    EXPECT_TRUE(panels.Panel(3).WaitForText("Completed Cycle", 60000)) << panels.Panel(3).Text();
    host.StopService(SID_INDEX);
    EXPECT_TRUE(WaitUntil([&] { return !host.IsServiceRunning(SID_INDEX); }, 20000));
    Cycle cycle;
    cycle.panel = panels.Panel(3).Text();
    for (uint32_t i = 0; i < host.GetMachineMapCount(); ++i) cycle.lastIndexed.push_back(host.GetMachineMapRecord(i)->LastIndexed);
    host.Stop();
    for (const MachineMapRecord& record : Map()) {
      const std::string base = std::string("temp/index/") + record.MachineName;
      cycle.pairs.push_back(dir.Exists(base + ".tmn") ? dir.Read(base + ".tmd") + "|" + dir.Read(base + ".tmn") : "-");
    }
    return cycle;
  }

  uint16_t port_ = 0;
  std::vector<std::unique_ptr<SambaServer>> servers_;
  PyFtpServer ftp_;
  mvplat::TimeSource previousClock_ = nullptr;
};

TEST_F(IndexParallelLanTest, OneAndFourAtOnceGiveTheSameCycle) {
  MV_RUN_IN_OWN_NAMESPACE();
  ASSERT_TRUE(MakeLan());
  previousClock_ = mvplat::SetTimeSourceForTests(FixedNow);
  const Cycle one = RunCycle(1);
  const Cycle four = RunCycle(4);
  EXPECT_EQ(four.panel, one.panel);
  EXPECT_EQ(four.lastIndexed, one.lastIndexed);
  EXPECT_EQ(four.pairs, one.pairs);
  for (size_t i = 0; i < std::size(kServers); ++i) {
    EXPECT_EQ(four.lastIndexed[i], kNow) << kServers[i].name;
    const std::string last = std::string(kServers[i].name) + std::to_string(kServers[i].directories - 1) + ".txt";
    EXPECT_NE(four.pairs[i].find(last), std::string::npos) << kServers[i].name;
  }
  EXPECT_NE(four.pairs[3].find("deep.bin"), std::string::npos);
  EXPECT_NE(four.panel.find("&b&\\\\FTPSITE: Indexing as FTP Site\n"), std::string::npos) << four.panel;
}

// Only the head's answers go through the token bucket: the crawls behind it finish their pairs
// while it is still walking, and the panel still shows its lines first.
TEST_F(IndexParallelLanTest, ASlowServerAtTheHeadDelaysNoCrawlBehindIt) {
  MV_RUN_IN_OWN_NAMESPACE();
  ASSERT_TRUE(MakeLan());
  ASSERT_TRUE(SlowDown(std::string(kServers[0].address) + "/32", "128kbit"));
  TempDataDir dir;
  WriteDataDir(dir, 4);
  RecordingPanelHost panels;
  MvServiceHost host;
  StartHost(host, panels);
  ASSERT_TRUE(panels.Panel(3).WaitForText("Completed Cycle", 60000)) << panels.Panel(3).Text();
  host.StopService(SID_INDEX);
  ASSERT_TRUE(WaitUntil([&] { return !host.IsServiceRunning(SID_INDEX); }, 20000));
  const std::string text = panels.Panel(3).Text();
  host.Stop();

  const auto written = [&dir](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat((dir.Path() + "/temp/index/" + name + ".tmn").c_str(), &st), 0) << name;
    return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  };
  const int64_t head = written(kServers[0].name);
  for (const char* behind : {kServers[1].name, kServers[2].name, "FTPSITE"})
    EXPECT_LT(written(behind), head) << behind << " waited for the head";
  size_t at = 0;
  for (const char* line : {"&b&\\\\HEADSRV: \n", "&b&\\\\SRVB: \n", "&b&\\\\SRVC: \n", "&b&\\\\FTPSITE: Indexing as FTP Site\n"}) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in order in\n" << text;
    at = found;
  }
  // A machine's lines stay together: the head's last directory comes before the next server's line.
  EXPECT_LT(text.find("\\\\HEADSRV\\pub\\d19\\"), text.find("&b&\\\\SRVB: \n")) << text;
}

// Every server is slowed; the stop comes while all three walk and reaches each of them at once: every
// previous pair and LastIndexed stays, and the panel ends with the stop line.
TEST_F(IndexParallelLanTest, AStopKeepsThePreviousPairOfEveryCrawl) {
  MV_RUN_IN_OWN_NAMESPACE();
  ASSERT_TRUE(MakeLan());
  ASSERT_TRUE(SlowDown("10.77.0.0/29", "256kbit"));
  TempDataDir dir;
  WriteDataDir(dir, 4);
  const int32_t before = static_cast<int32_t>(mvplat::NowSeconds()) - 100000;
  std::vector<MachineMapRecord> map = Map();
  for (MachineMapRecord& record : map) record.LastIndexed = before;
  dir.WriteMachineMap(map);
  for (const Server& s : kServers) {
    dir.Write(std::string("temp/index/") + s.name + ".tmd", std::string("old directory file of ") + s.name);
    dir.Write(std::string("temp/index/") + s.name + ".tmn", std::string("old name file of ") + s.name);
  }
  RecordingPanelHost panels;
  MvServiceHost host;
  StartHost(host, panels);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const Server& s : kServers)
          if (!dir.Exists(std::string("temp/index/") + s.name + ".tmn.new")) return false;
        return true;
      },
      30000))
      << panels.Panel(3).Text();
  const auto stopAt = std::chrono::steady_clock::now();
  host.StopService(SID_INDEX);
  ASSERT_TRUE(WaitUntil([&] { return !host.IsServiceRunning(SID_INDEX); }, 30000));
  // At once: no crawl went on to the end of its walk (each listing takes seconds here).
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(15));
  const std::string text = panels.Panel(3).Text();
  for (uint32_t i = 0; i < std::size(kServers); ++i) EXPECT_EQ(host.GetMachineMapRecord(i)->LastIndexed, before) << i;
  host.Stop();

  for (const Server& s : kServers) {
    EXPECT_EQ(dir.Read(std::string("temp/index/") + s.name + ".tmd"), std::string("old directory file of ") + s.name);
    EXPECT_EQ(dir.Read(std::string("temp/index/") + s.name + ".tmn"), std::string("old name file of ") + s.name);
    EXPECT_FALSE(dir.Exists(std::string("temp/index/") + s.name + ".tmn.new")) << s.name;
  }
  EXPECT_EQ(text.find("Completed Cycle"), std::string::npos) << text;
  size_t at = 0;
  for (const Server& s : kServers) {
    const size_t found = text.find(std::string("&b&\\\\") + s.name + ": \n", at);
    ASSERT_NE(found, std::string::npos) << s.name << " in order in\n" << text;
    const size_t kept = text.find("  &g&Indexing stopped, the previous index files are kept\n", found);
    ASSERT_NE(kept, std::string::npos) << s.name << "\n" << text;
    at = kept;
  }
  const std::string stop = "&R&[ * &0&Indexer Service Stopped &R& * ]\n";
  ASSERT_GE(text.size(), stop.size());
  EXPECT_EQ(text.substr(text.size() - stop.size()), stop) << text;
}

}  // namespace
