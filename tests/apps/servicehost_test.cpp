// Start-up and shut-down of the service host over a real data directory.
#include <gtest/gtest.h>

#include <cstring>

#include "apps/mvservicehost.h"
#include "mvtestenv.h"
#include "platform/shared_mapping.h"

using mvtest::TempDataDir;

namespace {

class ServiceHostTest : public ::testing::Test {
 protected:
  void StartHost() {
    host.SetPanelHost(&panels);
    host.Timings().stopWaitMs = 10;
    host.Timings().monitorPollMs = 5;
    host.Start();
  }
  TempDataDir dir;
  mvtest::RecordingPanelHost panels;
  MvServiceHost host;
};

TEST_F(ServiceHostTest, StartPublishesDirectoryAndStartsSearchMonitor) {
  StartHost();
  ASSERT_TRUE(host.IsStarted());
  ControlBlock* control = host.GetControlBlock();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->SearchingEnabled, 0);  // no search machine database yet
  EXPECT_STREQ(control->DataDirectory, dir.Path().c_str());
  EXPECT_STREQ(host.DataDirectory(), dir.Path().c_str());
  EXPECT_EQ(host.GetMachineMapCount(), 1u);
  EXPECT_TRUE(mvtest::WaitUntil([&] { return host.Service(SID_SEARCH_MONITOR)->IsRunning(); }));

  host.Stop();
  EXPECT_FALSE(host.IsStarted());
  EXPECT_FALSE(host.Service(SID_SEARCH_MONITOR)->IsRunning());
  EXPECT_EQ(host.GetControlBlock(), nullptr);
  EXPECT_NE(panels.Panel(5).Text().find("Search Monitor Halted"), std::string::npos);
}

TEST_F(ServiceHostTest, MaintenanceRunEndingDuringStopLeavesSearchingDisabled) {
  host.Timings().maintPollMs = 5;
  host.Timings().maintCompileWaitMs = 300;  // Stop begins while the run waits before its compile,
  StartHost();
  host.Timings().stopWaitMs = 600;  // and the run ends within Stop's wait, before it is asked to stop
  host.StartService(SID_MAINT);
  ASSERT_TRUE(panels.Panel(0).WaitForText("Compiling"));
  host.Stop();  // waits for the run, which enables searching as it ends
  EXPECT_NE(panels.Panel(0).Text().find("Maintenance completed successfully"), std::string::npos);
  EXPECT_EQ(dir.Read("data/Control.dat")[0], '\0');
}

}  // namespace
