// The services' flag protocol, the host's service operations and the shared cycle loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "apps/mvservicehost.h"
#include "mvtestenv.h"

using mvtest::RecordingConsole;
using mvtest::TempDataDir;
using mvtest::WaitUntil;

namespace {

// Exercises service workers in two ways: FrameService runs RunCycleLoop over three made-up
// records, and the host tests start and stop the host's own services by id. A loop test fills its
// LoopProbe before StartThread; the worker reaches it through g_probe, notes the records it visits
// and may request its own stop. Results come from the recorded console, the captured debug lines
// and the running and stop flags. A stop is only a request, so a test that judges a finished
// worker first waits for its running flag to fall.
int CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// A service whose body is the shared cycle loop over a list of three records.
struct LoopProbe {
  // The worker compares this with each record number; -1 matches none, so the loop then runs until
  // the test requests a stop.
  std::atomic<int> stopAtRecord{-1};
  std::mutex mutex;
  // Guarded by mutex as long as a worker runs.
  std::vector<uint32_t> visited;
  bool onePastCount = false;
  // Copied into the loop description when the worker starts, so a later change does not reach a
  // running worker.
  int pauseSteps = 2;
};
// The worker body is a plain function that receives only the service, so the probe has to come
// through this pointer. It must be set before StartThread and stay valid until the worker is
// joined.
LoopProbe* g_probe = nullptr;

class FrameService final : public MvService {
 public:
  void StartThread() override { LaunchWorker(&Body); }

 private:
  static void Body(MvService* service) {
    LoopProbe& probe = *g_probe;
    MvCycleLoop loop{.firstStopLine = "first stop\n",
                     .secondStopLine = "second stop\n",
                     .debugStartLine = "frame start\n",
                     .debugHaltLine = "frame halt\n",
                     .pauseSteps = probe.pauseSteps,
                     .lowestPriority = false,
                     .onePastCount = probe.onePastCount,
                     .recordCount = [] { return 3u; },
                     .workOn = [service, &probe](uint32_t i) {
                       {
                         // Held for the push alone, so the stop request below is made without the
                         // probe's lock.
                         std::lock_guard<std::mutex> lock(probe.mutex);
                         probe.visited.push_back(i);
                       }
                       // Requests the stop while the record is still being worked on, so the loop
                       // meets it before the next one: with stopAtRecord 1, records 0 and 1 are
                       // visited and 2 is not.
                       if (static_cast<int>(i) == probe.stopAtRecord.load()) service->RequestStop();
                     }};
    // The step length is read once, here, so a test must set pauseStepMs before it starts the
    // service.
    RunCycleLoop(*service, loop, MvHost().Timings().pauseStepMs);
  }
};

class CycleLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_probe = &probe;
    host.Timings().pauseStepMs = 5;
    service.SetConsoleWindow(console);
  }
  // The order matters: the worker uses the probe until it has ended, so the pointer is cleared
  // only after the join. This also runs before the fixture's members are destroyed.
  void TearDown() override {
    service.RequestStop();
    service.Join();
    g_probe = nullptr;
  }
  TempDataDir dir;
  MvServiceHost host;
  LoopProbe probe;
  std::shared_ptr<RecordingConsole> console = std::make_shared<RecordingConsole>();
  mvtest::DebugCapture debug;
  FrameService service;
};

TEST_F(CycleLoopTest, CyclesClearAndNumberTheirBeginnings) {
  service.StartThread();
  ASSERT_TRUE(console->WaitForText("Beginning Cycle 3"));
  service.RequestStop();
  ASSERT_TRUE(WaitUntil([&] { return !service.IsRunning(); }));
  // The first cycle announces no beginning. From the second on, the console is cleared between the
  // completed line and the numbered beginning.
  const std::vector<std::string> expected = {
      "P:&R&-----&0& Completed Cycle &R&-----\n\n", "C", "P:&R&-----&0& Beginning Cycle 2 &R&-----\n",
      "P:&R&-----&0& Completed Cycle &R&-----\n\n", "C", "P:&R&-----&0& Beginning Cycle 3 &R&-----\n"};
  const auto events = console->Events();
  ASSERT_GE(events.size(), expected.size());
  // The worker may have gone further before it saw the stop, so only the first six events are
  // fixed.
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 6), expected);
  std::lock_guard<std::mutex> lock(probe.mutex);
  ASSERT_GE(probe.visited.size(), 6u);
  EXPECT_EQ(std::vector<uint32_t>(probe.visited.begin(), probe.visited.begin() + 6),
            (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));
}

TEST_F(CycleLoopTest, IndexStyleLoopTakesOneStepPastTheCount) {
  probe.onePastCount = true;
  service.StartThread();
  ASSERT_TRUE(console->WaitForText("Completed Cycle"));
  // The worker is still cycling and adding visits, so the list is read under the lock. With a
  // count of 3, the first cycle also visits number 3.
  std::lock_guard<std::mutex> lock(probe.mutex);
  EXPECT_EQ(std::vector<uint32_t>(probe.visited.begin(), probe.visited.begin() + 4),
            (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST_F(CycleLoopTest, StopBetweenRecordsEndsBeforeTheNextRecord) {
  probe.stopAtRecord = 1;
  service.StartThread();
  ASSERT_TRUE(WaitUntil([&] { return !service.IsRunning(); }));
  EXPECT_EQ(console->Text(), "first stop\n");
  // No lock is needed here, because the worker has already ended.
  EXPECT_EQ(probe.visited, (std::vector<uint32_t>{0, 1}));
  EXPECT_FALSE(service.IsStopRequested());
  const auto lines = debug.Lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"frame start\n", "frame halt\n"}));
}

TEST_F(CycleLoopTest, StopDuringThePauseEndsWithinOneStep) {
  probe.pauseSteps = 100000;  // a pause of more than eight minutes
  host.Timings().pauseStepMs = 5;
  service.StartThread();
  ASSERT_TRUE(console->WaitForText("Completed Cycle"));
  const auto asked = std::chrono::steady_clock::now();
  service.RequestStop();
  ASSERT_TRUE(WaitUntil([&] { return !service.IsRunning(); }));
  // A step lasts 5 ms and the whole pause 500 seconds, so two seconds allow for a slow machine and
  // still show that the pause was broken off.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  // A stop seen in the pause prints the second stop line; one seen between records prints the
  // first.
  EXPECT_EQ(console->Text(), "&R&-----&0& Completed Cycle &R&-----\n\nsecond stop\n");
}

TEST_F(CycleLoopTest, RestartedServiceCountsCyclesFromOne) {
  probe.stopAtRecord = 2;
  service.StartThread();
  ASSERT_TRUE(WaitUntil([&] { return !service.IsRunning(); }));
  // Changed between the two runs, while no worker reads it, so that the second run can get past
  // its first cycle.
  probe.stopAtRecord = -1;
  service.StartThread();
  ASSERT_TRUE(console->WaitForText("Beginning Cycle 2"));
  EXPECT_EQ(CountOf(debug.Lines(), "frame start\n"), 2);
}

class HostServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.SetPanelHost(&panels);
    // Set before Start, since Start already launches the search monitor.
    host.Timings().pauseStepMs = 5;
    host.Timings().stopWaitMs = 1;
    host.Timings().monitorPollMs = 1;
    host.Start();  // no search machine database: the ping service runs empty cycles
  }
  TempDataDir dir;
  mvtest::RecordingPanelHost panels;
  mvtest::DebugCapture debug;
  MvServiceHost host;
};

TEST_F(HostServicesTest, StartIsRunningStop) {
  host.StartService(SID_PING);
  EXPECT_TRUE(host.IsServiceRunning(SID_PING));  // raised before the worker runs
  host.StartService(SID_PING);                    // no second worker
  // The first lines of a new worker reach its panel (the window is assigned before the start).
  ASSERT_TRUE(panels.Panel(1).WaitForText("Completed Cycle"));
  host.StopService(SID_PING);
  ASSERT_TRUE(WaitUntil([&] { return !host.IsServiceRunning(SID_PING); }));
  // Counted after the worker has ended: a second worker from the repeated start would have left a
  // second line.
  EXPECT_EQ(CountOf(debug.Lines(), "---- MoravelPinger Started -----\n"), 1);
  EXPECT_EQ(CountOf(debug.Lines(), "---- MoravelPinger Halted -----\n"), 1);
}

TEST_F(HostServicesTest, PingStopLinesBetweenRecordsAndDuringThePause) {
  host.StartService(SID_PING);
  ASSERT_TRUE(panels.Panel(1).WaitForText("Completed Cycle"));
  host.StopService(SID_PING);  // the first cycle was empty: the stop is seen in the pause
  ASSERT_TRUE(WaitUntil([&] { return !host.IsServiceRunning(SID_PING); }));
  // The pinger has two stop lines. This one, with "Pinger", belongs to the pause; a stop between
  // records prints "Ping Service Stopped" instead.
  EXPECT_EQ(panels.Panel(1).Text(),
            "&R&-----&0& Completed Cycle &R&-----\n\n&R&[ * &0&Pinger Service Stopped &R& * ]\n");
}

TEST_F(HostServicesTest, StopFollowedAtOnceByStartLeavesTheServiceStopped) {
  host.StartService(SID_PING);
  host.StopService(SID_PING);
  // The first worker still counts as running, so this start is ignored and does not withdraw the
  // stop.
  host.StartService(SID_PING);
  ASSERT_TRUE(WaitUntil([&] { return !host.IsServiceRunning(SID_PING); }));
  // Gives a worker launched by mistake time to show itself before the flag and the start lines are
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(host.IsServiceRunning(SID_PING));
  EXPECT_EQ(CountOf(debug.Lines(), "---- MoravelPinger Started -----\n"), 1);
}

TEST_F(HostServicesTest, StopOfAnIdleServiceDoesNotOutliveIt) {
  host.StopService(SID_PING);
  EXPECT_FALSE(host.Service(SID_PING)->IsStopRequested());
  host.StartService(SID_PING);
  // Reaching the second cycle means that a whole pause went by, in which a leftover stop request
  // would have ended the worker.
  ASSERT_TRUE(panels.Panel(1).WaitForText("Beginning Cycle 2"));
  EXPECT_TRUE(host.IsServiceRunning(SID_PING));
}

TEST_F(HostServicesTest, IdsThatNameNoServiceAndTheUnqueriedServices) {
  for (int id : {1, 3, 6, 8, -1}) {
    host.StartService(id);
    host.StopService(id);
    EXPECT_FALSE(host.IsServiceRunning(id));
    EXPECT_EQ(host.Service(id), nullptr);
  }
  // The host's query answers false for the search monitor although its worker runs; its true state
  // comes from the service object.
  EXPECT_FALSE(host.IsServiceRunning(SID_SEARCH_MONITOR));
  EXPECT_TRUE(host.Service(SID_SEARCH_MONITOR)->IsRunning());
  EXPECT_FALSE(host.IsServiceRunning(SID_MAINT));
}

TEST_F(HostServicesTest, WithoutPanelHostServicesPrintNowhere) {
  // Taken away before the start, so the new worker gets no window. The debug line is then the sign
  // that it runs.
  host.SetPanelHost(nullptr);
  host.StartService(SID_PING);
  ASSERT_TRUE(WaitUntil([&] { return CountOf(debug.Lines(), "---- MoravelPinger Started -----\n") == 1; }));
  // Long enough for several 5 ms steps, in which a stray line would have reached the panel.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(panels.Panel(1).Text(), "");
  EXPECT_TRUE(host.IsServiceRunning(SID_PING));
}

TEST_F(HostServicesTest, StartTwiceDoesNothingAndStopWaitsForEveryWorker) {
  host.Start();
  host.StartService(SID_PING);
  host.StartService(SID_IPMAP);
  host.StartService(SID_INDEX);
  host.Stop();
  // Checked without waiting: Stop must not return before the workers have ended, even those
  // started a moment earlier.
  for (int id : {SID_PING, SID_INDEX, SID_IPMAP, SID_MAINT, SID_SEARCH_MONITOR})
    EXPECT_FALSE(host.Service(id)->IsRunning()) << id;
  // Once stopped, the host hands out null for the control block and the map records, so pointers
  // must be fetched anew after a start.
  EXPECT_EQ(host.GetControlBlock(), nullptr);
  EXPECT_EQ(host.GetMachineMapRecord(0), nullptr);
  EXPECT_NE(panels.Panel(5).Text().find("&R&[ * &0&Search Monitor Halted &R&* ]\n"), std::string::npos);
  host.Stop();  // a second stop only resets
  EXPECT_FALSE(host.IsStarted());
}

}  // namespace
