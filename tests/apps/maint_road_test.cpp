// The road of one machine, with real peers on loopback: the IP map service names a machine of the
// machine map through NetBIOS, the index service crawls its Samba share and an FTP site of a real
// FTP server, a maintenance run compiles them, and the category files and search machine records
// are checked against the files of the share and the site. Runs in a network namespace of its own
// with a hosts file of its own, so that every echo and look-up stays inside.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "apps/mvapmaint/mvextensiontable.h"
#include "apps/mvservicehost.h"
#include "mvcategorycheck.h"
#include "mvindexbytes.h"
#include "mvisolation.h"
#include "mvnetbiosfake.h"
#include "mvprobelimits.h"
#include "mvpyftpd.h"
#include "mvsamba.h"
#include "netutils/mvshareindexer.h"

using namespace mvtest;

namespace {

class RoadOfOneMachineTest : public ::testing::Test {
 protected:
  void RunOneCycle(int id, int panel) {
    host.StartService(id);
    ASSERT_TRUE(panels.Panel(panel).WaitForText("Completed Cycle", 60000)) << panels.Panel(panel).Text();
    host.StopService(id);
    ASSERT_TRUE(WaitUntil([&] { return !host.IsServiceRunning(id); }, 30000));
  }

  ScopedProbeLimits limits{MvProbeLimits{2, 500, 2, 300}};
  TempDataDir dir;
  RecordingPanelHost panels;
  MvServiceHost host;
};

TEST_F(RoadOfOneMachineTest, MachineIsNamedCrawledAndCompiled) {
  if (!InIsolatedChild()) {
    MV_SKIP_UNLESS_ROOT();
    TestNetns ns;
    ASSERT_TRUE(ns.Ok());
    RunCurrentTestIsolated({"127.0.0.1 localhost\n127.0.0.2 ftp.road.lan\n", ns.Name()});
    return;
  }
  UseSambaClientHome();

  // The share of the machine and the FTP site, with files of every category.
  SambaServer smb;
  const std::string pub = smb.AddShare("pub");
  const std::map<std::string, std::string> shareFiles = {
      {"song.mp3", std::string(1500, 'm')},     {"music/Other.WAV", "wav"}, {"music/live/set.m3u", "list"},
      {"docs/readme.txt", "read me"},           {"docs/spec.PDF", "pdf!"},  {"pics/cat.jpg", std::string(70, 'j')},
      {"setup.exe", "MZ"},                      {"disk.r01", "part"},       {"notes", "no extension"},
      {"movies/clip.avi", std::string(33, 'v')}};
  for (const auto& [path, bytes] : shareFiles) {
    std::filesystem::create_directories(std::filesystem::path(pub + "/" + path).parent_path());
    std::ofstream(pub + "/" + path, std::ios::binary) << bytes;
  }
  std::filesystem::create_directories(pub + "/empty");
  if (!smb.Start()) GTEST_SKIP() << smb.Error();
  ShareIndexSettings().smbPort = smb.Port();
  ShareIndexSettings().smbTimeoutMs = 5000;

  PyFtpServer ftp;
  const std::map<std::string, std::string> siteFiles = {
      {"pub/x.zip", "zipzip"}, {"pub/sub/y.mpeg", "mpeg"}, {"README", "hello"}};
  for (const auto& [path, bytes] : siteFiles) ftp.WriteFile(path, bytes);
  ASSERT_TRUE(ftp.Start());

  NetBiosResponderFake netbios;
  netbios.AnswerNames({{"ROADPC"}, {"WORKGROUP", 0x00, 0x8400}});
  ScopedNetBiosPort netbiosPort(netbios.Port());

  // The machine map of the map generator: the machine has no name yet; the FTP site is listed.
  dir.WriteMachineMap({MakeMachine("127.0.0.1", "", 1, 0), MakeMachine("127.0.0.2", "ROADFTP", 2, 1)});
  dir.Write("data/FtpSites.txt", "1\n127.0.0.2\nanonymous\nroad@\n127.0.0.1\n" + std::to_string(ftp.Port()) + "\n");

  host.SetPanelHost(&panels);
  host.Timings().pauseStepMs = 1;
  host.Timings().stopWaitMs = 1;
  host.Timings().monitorPollMs = 5;
  host.Timings().maintPollMs = 20;
  host.Timings().maintCompileWaitMs = 10;
  host.Start();

  RunOneCycle(SID_IPMAP, 4);
  char name[17];
  host.CopyMachineName(*host.GetMachineMapRecord(0), name);
  ASSERT_STREQ(name, "ROADPC") << panels.Panel(4).Text();

  RunOneCycle(SID_INDEX, 3);
  ASSERT_TRUE(dir.Exists("temp/index/ROADPC.tmn")) << panels.Panel(3).Text();
  ASSERT_TRUE(dir.Exists("temp/index/ROADFTP.tmn")) << panels.Panel(3).Text();

  host.StartService(SID_MAINT);
  ASSERT_TRUE(WaitUntil([&] { return !host.Service(SID_MAINT)->IsRunning(); }, 60000));
  const std::string maintText = panels.Panel(0).Text();
  EXPECT_NE(maintText.find("Maintenance completed successfully"), std::string::npos) << maintText;
  EXPECT_EQ(maintText.find("Purged"), std::string::npos) << maintText;
  EXPECT_EQ(host.GetControlBlock()->SearchingEnabled, 1);

  // The search machine records, in machine map order.
  ASSERT_EQ(host.GetSearchMachineCount(), 2u);
  const SearchMachineRecord& pc = *host.GetSearchMachineRecord(0);
  const SearchMachineRecord& site = *host.GetSearchMachineRecord(1);
  EXPECT_STREQ(pc.IpAddress, "127.0.0.1");
  EXPECT_STREQ(pc.MachineName, "ROADPC");
  EXPECT_EQ(pc.MapIndex, 0);
  EXPECT_STREQ(site.MachineName, "ROADFTP");
  EXPECT_EQ(site.MapIndex, 1);

  // Every file of the share and of the site, sorted into its category under its directory.
  const auto category = [](const std::string& fileName) {
    const std::string record = NameRec(fileName, 0, 0);
    return static_cast<int>(ClassifyName(reinterpret_cast<const uint8_t*>(record.data()), record.size()));
  };
  std::set<CompiledFile> expected;
  float shareBytes = 0;
  for (const auto& [path, bytes] : shareFiles) {
    const size_t slash = path.rfind('/');
    const std::string sub = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string unc = "\\\\ROADPC\\pub\\" + sub;
    for (char& ch : unc)
      if (ch == '/') ch = '\\';
    const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    expected.emplace("ROADPC", category(fileName), unc, fileName, static_cast<uint32_t>(bytes.size()));
    shareBytes += static_cast<float>(bytes.size());
  }
  for (const auto& [path, bytes] : siteFiles) {
    const size_t slash = path.rfind('/');
    const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string ftpDir = "/" + (slash == std::string::npos ? "" : path.substr(0, slash + 1));
    expected.emplace("ROADFTP", category(fileName), ftpDir, fileName, static_cast<uint32_t>(bytes.size()));
  }
  std::set<CompiledFile> compiled;
  for (const SearchMachineRecord* machine : {&pc, &site})
    for (int c = 0; c < SC_COUNT; ++c) ReadMachineCategory(dir, *machine, c, compiled);
  EXPECT_EQ(compiled, expected);

  EXPECT_EQ(pc.TotalFiles, static_cast<int32_t>(shareFiles.size()));
  EXPECT_FLOAT_EQ(pc.TotalBytes, shareBytes);
  EXPECT_EQ(site.TotalFiles, static_cast<int32_t>(siteFiles.size()));

  // The category files and the database are mapped again under their shared names.
  EXPECT_NE(host.GetCategoryView(0), nullptr);  // music
  EXPECT_NE(host.GetCategoryView(8), nullptr);  // doc
}

}  // namespace
