// Shut-down waits for every worker, but a worker inside a long network wait gives up at once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "apps/mvservicehost.h"
#include "mvsamba.h"
#include "mvtestenv.h"
#include "netutils/mvshareindexer.h"

namespace {

TEST(ShutdownTest, StopDoesNotWaitOutAnFtpSiteThatNeverGreets) {
  mvtest::TempDataDir dir;
  mvtest::HungSmbServer silent;  // accepts and never sends a byte: an FTP server without a greeting
  dir.Write("data/FtpSites.txt",
            "1\n127.0.0.1\nanonymous\nguest@\n127.0.0.1\n" + std::to_string(silent.Port()) + "\n");
  dir.WriteMachineMap({mvtest::MakeMachine("127.0.0.1", "SILENT", 2, 0)});
  ShareIndexSettings().echo = [](const char*) { return true; };

  mvtest::RecordingPanelHost panels;
  MvServiceHost host;
  host.SetPanelHost(&panels);
  host.Timings().stopWaitMs = 1;
  host.Start();
  host.StartService(SID_INDEX);
  ASSERT_TRUE(mvtest::WaitUntil([&] { return silent.Accepted() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the worker now waits for the greeting

  const auto asked = std::chrono::steady_clock::now();
  host.Stop();  // the greeting's own limit is a minute
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_FALSE(host.Service(SID_INDEX)->IsRunning());
  EXPECT_NE(panels.Panel(3).Text().find("Indexing as FTP Site"), std::string::npos) << panels.Panel(3).Text();
  ShareIndexSettings() = MvShareIndexSettings{};
}

}  // namespace
