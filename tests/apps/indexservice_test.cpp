// The index service through its real body on a started host: the per-machine policy, its console
// lines, LastIndexed in the mapped machine map, expiry, and stopping while a server hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "apps/mvservicehost.h"
#include "mvpyftpd.h"
#include "mvsamba.h"
#include "mvscriptedftp.h"
#include "mvtestenv.h"
#include "netutils/mvshareindexer.h"
#include "platform/clock.h"

namespace {

using mvtest::MakeMachine;

// Every LastIndexed in these tests is set relative to this instant, so the elapsed times come out
// the same on each run.
constexpr int32_t kNow = 1700000000;
int32_t FixedNow() { return kNow; }

// Holds one host, its data directory and its recorded panels for a test. A test writes its map,
// lists and settings first, then calls StartHost, waits on the panel text and reads the results.
// The clock and ShareIndexSettings are process-wide, so SetUp replaces them and TearDown puts them
// back for the next test.
class IndexServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mvtest::UseSambaClientHome();
    previousClock_ = mvplat::SetTimeSourceForTests(FixedNow);
    ShareIndexSettings().echo = [this](const char* address) {
      std::lock_guard<std::mutex> lock(mutex_);
      pinged_.insert(address);
      return std::string(address) != "127.0.0.4" && std::string(address) != "127.0.0.6";
    };
    // Bounds how long a crawl can wait on a silent server; the time limit in the hung server test
    // is built on this value.
    ShareIndexSettings().smbTimeoutMs = 2000;
  }
  void TearDown() override {
    // The host has to stop before anything else is undone: the echo callback uses this fixture's
    // mutex_ and pinged_, and the service reads the clock. It also runs after a skipped test,
    // where the host was never started, and after a test that already stopped it.
    host_.Stop();
    mvplat::SetTimeSourceForTests(previousClock_);
    ShareIndexSettings() = MvShareIndexSettings{};
  }
  // Starts the index service at once, so the map, the ini file, the site list and the port must be
  // in place before the call.
  void StartHost() {
    host_.SetPanelHost(&panels_);
    host_.Timings().stopWaitMs = 1;
    host_.Timings().monitorPollMs = 5;
    host_.Start();
    host_.StartService(SID_INDEX);
  }
  bool Pinged(const char* address) {
    std::lock_guard<std::mutex> lock(mutex_);
    return pinged_.count(address) != 0;
  }
  std::string Console() { return panels_.Panel(3).Text(); }

  mvtest::TempDataDir dir_;
  mvtest::RecordingPanelHost panels_;
  // Declared after dir_ and panels_ so that it is destroyed before them. mutex_ and pinged_ come
  // later and are destroyed earlier, which is why TearDown, not the destructor, must end the
  // service.
  MvServiceHost host_;
  mvplat::TimeSource previousClock_ = nullptr;
  std::mutex mutex_;
  std::set<std::string> pinged_;
};

TEST_F(IndexServiceTest, OneCycleAppliesThePolicyToEveryMachine) {
  mvtest::SambaServer smb;
  std::ofstream(smb.AddShare("docs") + "/readme.txt") << "abc";
  if (!smb.Start()) GTEST_SKIP() << smb.Error();
  ShareIndexSettings().smbPort = smb.Port();

  // The third argument is the scan flag: 0 is never indexed, 1 is crawled over SMB. The order here
  // is the order of the console lines expected below.
  MachineMapRecord records[] = {
      MakeMachine("127.0.0.1", "", 1, 0),        MakeMachine("127.0.0.2", "NOIDX", 0, 1),
      MakeMachine("127.0.0.3", "RECENT", 1, 2),  MakeMachine("127.0.0.4", "OFFLINE", 1, 3),
      MakeMachine("127.0.0.5", "..", 1, 4),      MakeMachine("127.0.0.1", "SRV", 1, 5),
      MakeMachine("127.0.0.6", "STALE", 1, 6),
  };
  // Ten seconds have passed of the 3600 s refresh time, so this machine is not due.
  records[2].LastIndexed = kNow - 10;
  records[5].LastIndexed = kNow + 1000;  // in the future: the elapsed time wraps and the machine is due
  records[6].LastIndexed = kNow - 7200;  // due (refresh 3600 s), not yet expired (expiry 86 400 s)
  dir_.WriteMachineMap({std::begin(records), std::end(records)});
  // OFFLINE has LastIndexed 0, so its age of 1700000000 s is past the 86400 s expiry and its pair
  // is deleted. STALE is 7200 s old, so its pair must survive although the machine is offline as
  // well.
  dir_.Write("temp/index/OFFLINE.tmd", "d");
  dir_.Write("temp/index/OFFLINE.tmn", ">");
  dir_.Write("temp/index/STALE.tmd", "d");
  dir_.Write("temp/index/STALE.tmn", ">");

  // Has to exist before the host starts, or the started line would be missed.
  mvtest::DebugCapture debug;
  StartHost();
  ASSERT_TRUE(panels_.Panel(3).WaitForText("Completed Cycle")) << Console();
  host_.StopService(SID_INDEX);
  // The stop line is the last thing expected on the panel, so the text is compared only after the
  // service has ended.
  ASSERT_TRUE(mvtest::WaitUntil([&] { return !host_.IsServiceRunning(SID_INDEX); }, 5000));

  // The nameless record is passed over without a line.
  EXPECT_EQ(Console(),
            "&g&\\\\NOIDX: Do Not Index\n"
            "&g&\\\\RECENT: Already Scanned Today\n"
            "&g&\\\\OFFLINE: Machine Offline\n"
            "  &g&Expired machine\n"
            "&g&\\\\..: Not Indexed, the name is a directory reference\n"
            "&b&\\\\SRV: \n"
            "  &g&Guest Connection Accepted\n"
            "  &g&(dir)&0& \\\\SRV\\docs\\\n"
           
            "&g&\\\\STALE: Machine Offline\n"
            "&R&-----&0& Completed Cycle &R&-----\n\n"
            "&R&[ * &0&Indexer Service Stopped &R& * ]\n");
  EXPECT_FALSE(Pinged("127.0.0.2"));  // do-not-index machines are never pinged
  // The refresh check comes before the ping, so a recently scanned machine causes no network
  // traffic.
  EXPECT_FALSE(Pinged("127.0.0.3"));
  EXPECT_FALSE(dir_.Exists("temp/index/OFFLINE.tmd"));
  EXPECT_FALSE(dir_.Exists("temp/index/OFFLINE.tmn"));
  EXPECT_TRUE(dir_.Exists("temp/index/STALE.tmd"));
  EXPECT_TRUE(dir_.Exists("temp/index/STALE.tmn"));

  // LastIndexed reaches the mapped machine map file.
  host_.FlushMachineFiles();
  const std::string map = dir_.Read("data/ValidMachineMap.dat");
  int32_t lastIndexed = 0;
  // SRV is record 5, so the field lies five whole records plus its own offset into the file.
  // Copying the bytes avoids reading an int32_t at an address that may not be aligned for it.
  std::memcpy(&lastIndexed, map.data() + 5 * sizeof(MachineMapRecord) + offsetof(MachineMapRecord, LastIndexed),
              sizeof lastIndexed);
  EXPECT_EQ(lastIndexed, kNow);
  std::string tmd = "\\\\SRV\\docs\\";
  tmd.push_back('\0');
  EXPECT_EQ(dir_.Read("temp/index/SRV.tmd"), tmd);
  // The length is given because the record contains zero bytes: 10 for the name, 1 for the end
  // mark, 4 zeros, then the file size 3 in 4 bytes, low byte first, makes 19.
  EXPECT_EQ(dir_.Read("temp/index/SRV.tmn"), std::string("readme.txt>\0\0\0\0\3\0\0\0", 19));

  const auto lines = debug.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "---- Indexer Started -----\n"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "---- Indexer Halted -----\n"), lines.end());
}

TEST_F(IndexServiceTest, ListedFtpSiteIsHandedToTheFtpIndexer) {
  mvtest::PyFtpServer ftp;
  ftp.WriteFile("pub/notes.txt", "12345");
  ASSERT_TRUE(ftp.Start());
  // The first line is the number of sites; each site then has its map address, user, password,
  // host and port on lines of their own.
  dir_.Write("data/FtpSites.txt", "1\n127.0.0.1\n" + ftp.User() + "\n" + ftp.Password() + "\n127.0.0.1\n" +
                                      std::to_string(ftp.Port()) + "\n");
  dir_.WriteMachineMap({MakeMachine("127.0.0.1", "FTPSITE", 2, 0)});
  StartHost();
  ASSERT_TRUE(panels_.Panel(3).WaitForText("Completed Cycle", 20000)) << Console();
  host_.StopService(SID_INDEX);
  ASSERT_TRUE(mvtest::WaitUntil([&] { return !host_.IsServiceRunning(SID_INDEX); }, 5000));
  // rfind from position 0 tests for a prefix: only the first line is fixed here.
  EXPECT_EQ(Console().rfind("&b&\\\\FTPSITE: Indexing as FTP Site\n", 0), 0u) << Console();
  EXPECT_EQ(host_.GetMachineMapRecord(0)->LastIndexed, kNow);
  const std::string tmn = dir_.Read("temp/index/FTPSITE.tmn");
  EXPECT_EQ(tmn.rfind("notes.txt>", 0), 0u) << tmn;
}

// An FTP site that FtpSites.txt does not list is never indexed: the panel says so in one line.
TEST_F(IndexServiceTest, UnlistedFtpSiteSaysSoInOneLine) {
  // The list names another address, so FTPSITE is reachable but unlisted. FTPDOWN is unlisted too,
  // yet is reported as offline, because the ping comes before the lookup.
  dir_.Write("data/FtpSites.txt", "1\n127.0.0.9\nu\np\n127.0.0.9\n21\n");
  dir_.WriteMachineMap({MakeMachine("127.0.0.1", "FTPSITE", 2, 0), MakeMachine("127.0.0.4", "FTPDOWN", 2, 1)});
  StartHost();
  ASSERT_TRUE(panels_.Panel(3).WaitForText("Completed Cycle")) << Console();
  host_.StopService(SID_INDEX);
  ASSERT_TRUE(mvtest::WaitUntil([&] { return !host_.IsServiceRunning(SID_INDEX); }, 5000));
  EXPECT_EQ(Console(),
            "&R&\\\\FTPSITE: FTP Site not found\n"
            "  &g&Expired machine\n"
            "&g&\\\\FTPDOWN: Machine Offline\n"
            "  &g&Expired machine\n"
            "&R&-----&0& Completed Cycle &R&-----\n\n"
            "&R&[ * &0&Indexer Service Stopped &R& * ]\n");
}

TEST_F(IndexServiceTest, StopIsHonouredOnceAHungServerHasTimedOut) {
  mvtest::HungSmbServer hung;
  ShareIndexSettings().smbPort = hung.Port();
  dir_.WriteMachineMap({MakeMachine("127.0.0.1", "HUNG", 1, 0)});
  StartHost();
  // Waits for the connection, so that the stop arrives while the crawl is already waiting on the
  // server.
  ASSERT_TRUE(mvtest::WaitUntil([&] { return hung.Accepted() >= 1; }, 5000));
  const auto asked = std::chrono::steady_clock::now();
  host_.StopService(SID_INDEX);
  ASSERT_TRUE(mvtest::WaitUntil([&] { return !host_.IsServiceRunning(SID_INDEX); }, 6000));
  // One SMB timeout of 2000 ms plus 1500 ms of slack; sitting through a second timeout would take
  // 4000 ms and fail.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(3500));
  EXPECT_EQ(Console(),
            "&b&\\\\HUNG: \n"
            "  &g&Couldn't Login as Guest\n"
            "  &g&Expired machine\n"  // never indexed: LastIndexed 0
            "&R&[ * &0&Indexer Service Stopped &R& * ]\n");
}

TEST_F(IndexServiceTest, LimitsFromMoravelIniEndTheWalk) {
  mvtest::SambaServer smb;
  const std::string docs = smb.AddShare("docs");
  // The names are equally long, so the expected record size holds whichever file the server lists
  // first.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) std::ofstream(docs + "/" + name) << "x";
  if (!smb.Start()) GTEST_SKIP() << smb.Error();
  ShareIndexSettings().smbPort = smb.Port();
  ShareIndexSettings().smbTimeoutMs = 10000;  // the server's first share listing starts its RPC helper
  dir_.Write("moravel.ini", "IndexRefresh=3600\nIndexExpire=86400\nNameExpire=86400\nIndexMaxRecords=1\n");
  dir_.WriteMachineMap({MakeMachine("127.0.0.1", "LIMITED", 1, 0)});
  StartHost();
  ASSERT_TRUE(panels_.Panel(3).WaitForText("Completed Cycle", 20000)) << Console();
  EXPECT_NE(Console().find("  &R&Index limit reached:&0& 1 name records (IndexMaxRecords)\n"), std::string::npos) << Console();
  const std::string tmn = dir_.Read("temp/index/LIMITED.tmn");
  // 5 bytes of name, 1 end mark and 8 bytes of numbers.
  ASSERT_EQ(tmn.size(), 14u);  // one record of a five-letter name, with the end mark
  EXPECT_EQ(tmn[5], '>');
  // A walk ended by a limit still counts as indexed, unlike one ended by a stop.
  EXPECT_EQ(host_.GetMachineMapRecord(0)->LastIndexed, kNow);
}

// An FTP site without end: every directory holds a file and one subdirectory. cwds counts the CWD
// commands the server has answered.
mvtest::ScriptedFtpServer::Script EndlessSite(std::atomic<int>& cwds) {
  return [&cwds](mvtest::ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer, {}, [&cwds](mvtest::ScriptedFtpPeer& p, const std::string& command, const std::string&) {
      if (command.rfind("CWD ", 0) == 0) {
        ++cwds;
        p.Send("250 Changed\r\n");
        return true;
      }
      if (command != "LIST") return false;
      p.Send("150 Here\r\n");
      // Each directory gets this same listing, so entering n always reveals another n and the walk
      // cannot finish by itself.
      p.SendData("drwxr-xr-x 2 a b 0 Jan 1 12:00 n\r\n-rw-r--r-- 1 a b 1 Jan 1 12:00 f\r\n");
      p.Send("226 Done\r\n");
      return true;
    });
  };
}

class IndexServiceFtpStopTest : public IndexServiceTest {
 protected:
  void StartWalk() {
    dir_.Write("data/FtpSites.txt", "1\n127.0.0.1\nu\np\n127.0.0.1\n" + std::to_string(server_.Port()) + "\n");
    MachineMapRecord site = MakeMachine("127.0.0.1", "ENDLESS", 2, 0);
    // Neither 0 nor kNow, so an unwanted write would show. It also makes the machine due and older
    // than the expiry time.
    site.LastIndexed = 5;
    dir_.WriteMachineMap({site});
    dir_.Write("temp/index/ENDLESS.tmd", std::string("/old/") + '\0');
    dir_.Write("temp/index/ENDLESS.tmn", ">");
    StartHost();
    // Twenty directory changes show that the walk is well under way before the test interrupts it.
    ASSERT_TRUE(mvtest::WaitUntil([&] { return cwds_.load() >= 20; }, 20000)) << Console();
  }
  std::atomic<int> cwds_{0};
  // Must stay after cwds_, whose reference it takes on construction; being destroyed first, it
  // never outlives the counter.
  mvtest::ScriptedFtpServer server_{EndlessSite(cwds_)};
};

TEST_F(IndexServiceFtpStopTest, StopIndexingInTheMiddleOfAnFtpWalkKeepsThePreviousPairAndLastIndexed) {
  StartWalk();
  const auto asked = std::chrono::steady_clock::now();
  host_.StopService(SID_INDEX);
  ASSERT_TRUE(mvtest::WaitUntil([&] { return !host_.IsServiceRunning(SID_INDEX); }, 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_EQ(host_.GetMachineMapRecord(0)->LastIndexed, 5);
  EXPECT_EQ(dir_.Read("temp/index/ENDLESS.tmd"), std::string("/old/") + '\0');
  EXPECT_EQ(dir_.Read("temp/index/ENDLESS.tmn"), ">");
  // No partly built name file may remain beside the kept pair.
  EXPECT_FALSE(dir_.Exists("temp/index/ENDLESS.tmn.new"));
  EXPECT_NE(Console().find("Indexing stopped, the previous index files are kept\n"), std::string::npos) << Console();
  // The machine's age is past the expiry time, so this shows that an interrupted walk does not
  // lead to expiry.
  EXPECT_EQ(Console().find("Expired machine"), std::string::npos) << Console();
}

TEST_F(IndexServiceFtpStopTest, ShutDownInTheMiddleOfAnFtpWalkKeepsThePreviousPairAndLastIndexed) {
  StartWalk();
  const auto asked = std::chrono::steady_clock::now();
  // There is no separate wait here: Stop must return only once the walk has ended, as the files
  // are read straight afterwards.
  host_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_EQ(dir_.Read("temp/index/ENDLESS.tmd"), std::string("/old/") + '\0');
  EXPECT_EQ(dir_.Read("temp/index/ENDLESS.tmn"), ">");
  EXPECT_FALSE(dir_.Exists("temp/index/ENDLESS.tmn.new"));
  const std::string map = dir_.Read("data/ValidMachineMap.dat");
  int32_t lastIndexed = 0;
  // The site is record 0, so the field's own offset is enough.
  std::memcpy(&lastIndexed, map.data() + offsetof(MachineMapRecord, LastIndexed), sizeof lastIndexed);
  EXPECT_EQ(lastIndexed, 5);
}

}  // namespace
