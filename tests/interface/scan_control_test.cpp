// The scan control panel over a started host whose services are real: layout, clicks, the
// one-second tick and its labels.
#include <QPushButton>
#include <QRegularExpression>
#include <QTreeWidget>
#include <chrono>

#include "interface/colorstaticst.h"
#include "interface/mvuiwndscancontrol.h"
#include "interface/mvuiwndtree.h"
#include "mvguitest.h"
#include "netutils/mvnupinger/mvnupinger.h"

namespace {

using Scan = MvUiWndScanControl;

// Drives the scan control panel by button id and reads back its labels, the running state of the
// services and the searching flag in the host's control block. The window has to be opened before
// the helpers can reach the panel, because opening it creates the frame and starts the host. Most
// checks call the tick by hand instead of waiting for the timer, so the state before and after one
// tick can be compared. Clicks start or stop services, while ticks refresh the labels and, with
// searching enabled, start stopped scanners again. The pinger's limits are shared beyond the
// fixture, so they are saved and put back around each test.
class ScanControlTest : public mvguitest::WindowTest {
 protected:
  // The map and the limits are set here because OpenWindow starts the host, and its services
  // should find both in place.
  void SetUp() override {
    WindowTest::SetUp();
    savedLimits_ = MvNuPinger::Limits();
    MvNuPinger::SetLimits({1, 200, 1, 100});
    // Nothing to crawl: the one machine is not to be indexed.
    dir.WriteMachineMap({mvtest::MakeMachine("127.0.0.1", "", 0, 0)});
  }
  // The window goes first, and its services with it, so no pinger started by the test is still at
  // work when the old limits return.
  void TearDown() override {
    WindowTest::TearDown();
    MvNuPinger::SetLimits(savedLimits_);
  }
  // Valid only after OpenWindow: View() dereferences the frame, which is null until then.
  Scan& Panel() { return *View().ScanControl(); }
  // Button gives null for an id it does not know, so pass only ids of existing buttons here and to
  // Click.
  QString Label(int id) { return Panel().Button(id)->text(); }
  void Click(int id) { Panel().Button(id)->click(); }
  bool Running(int id) { return host.IsServiceRunning(id); }
  uint8_t Searching() { return host.GetControlBlock()->SearchingEnabled; }
  // Pumps the UI thread meanwhile: a stopping worker prints its last lines into its panel.
  bool WaitStopped(int id) { return mvguitest::PumpUntil([&] { return !Running(id); }, 20000); }

  MvProbeLimits savedLimits_;
};

TEST_F(ScanControlTest, ControlsHaveTheirRectanglesIdsLabelsAndFont) {
  OpenWindow();
  struct Expected {
    int id;
    QRect rect;
    const char* label;
  };
  // Rows are 30 apart and 25 high, which leaves a gap of 5: the first ends at 35 + 25 = 60 and the
  // next starts at 65. The labels are those of creation, which the first tick replaces, so they
  // must be read soon after opening.
  const Expected expected[] = {{Scan::kPingButton, {5, 35, 195, 25}, "Start Ping Service"},
                               {Scan::kIndexButton, {5, 65, 195, 25}, "Start Index Service"},
                               {Scan::kIpMapButton, {5, 95, 195, 25}, "Start IP Map Maint Service"},
                               {Scan::kMaintButton, {5, 125, 195, 25}, "Perform Maintenance"},
                               {Scan::kSearchingButton, {5, 155, 195, 25}, "Disable Searching"}};
  for (const Expected& e : expected) {
    QPushButton* button = Panel().Button(e.id);
    ASSERT_NE(button, nullptr) << e.id;
    EXPECT_EQ(button->objectName(), QString::number(e.id));
    EXPECT_EQ(button->geometry(), e.rect) << e.id;
    EXPECT_EQ(button->text(), e.label);
    EXPECT_EQ(button->font().pixelSize(), 12);
  }
  // Ids without a button give null.
  EXPECT_EQ(Panel().Button(20002), nullptr);
  EXPECT_EQ(Panel().Button(20004), nullptr);
  ColorStatic* heading = Panel().Heading();
  // The heading keeps the panel's width at creation; the panel has no size handling of its own.
  const QRect headingRect = heading->geometry();
  EXPECT_EQ(headingRect.topLeft(), QPoint(0, 0));
  EXPECT_EQ(headingRect.height(), 30);
  EXPECT_GT(headingRect.width(), 600);
  frame->resize(frame->size() + QSize(120, 40));
  // The resize has to be handled before the geometry is compared, or the check would pass without
  // testing anything.
  mvguitest::Pump(30);
  EXPECT_EQ(heading->geometry(), headingRect);
  EXPECT_EQ(Panel().Button(Scan::kPingButton)->geometry(), expected[0].rect);
  EXPECT_EQ(heading->ControlId(), 0xFFFF);
  EXPECT_EQ(heading->font().pixelSize(), 12);
  // The time is matched by its shape only, since the heading carries the clock's value at
  // creation.
  EXPECT_TRUE(QRegularExpression("^MoravelSearch 3\\.5 System Console\nOnline at \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d(AM|PM)$")
                  .match(heading->text())
                  .hasMatch())
      << heading->text().toStdString();
  // Compared with the palette in use, so the check does not depend on one style's colours.
  EXPECT_EQ(heading->Foreground(), MvFromQColor(QApplication::palette().color(QPalette::ToolTipText)));
  EXPECT_EQ(heading->Background(), MvFromQColor(QApplication::palette().color(QPalette::ToolTipBase)));
}

TEST_F(ScanControlTest, TicksChangeNothingBeforeTheHostIsStarted) {
  mvguitest::App();
  // A panel of its own, without OpenWindow, so the fixture's host is not started. A tick that went
  // on regardless would change both labels checked below.
  Scan panel(nullptr, QSize(600, 400));
  panel.Tick();
  EXPECT_EQ(panel.Button(Scan::kIndexButton)->text(), "Start Index Service");
  EXPECT_EQ(panel.Button(Scan::kSearchingButton)->text(), "Disable Searching");
}

TEST_F(ScanControlTest, TheOneSecondTimerReplacesTheCreationLabels) {
  OpenWindow();
  // The timer fires only while events are handled, hence the pumping. Three seconds leave room for
  // more than one tick on a slow machine.
  ASSERT_TRUE(mvguitest::PumpUntil([&] { return Label(Scan::kIndexButton) == "Start Indexing Service"; }, 3000));
  EXPECT_EQ(Label(Scan::kIpMapButton), "Start IP Mapping Maint Service");
  EXPECT_EQ(Label(Scan::kSearchingButton), "Enable Searching");  // no search machine database
  EXPECT_EQ(Label(Scan::kMaintButton), "Perform Maintenance");
}

TEST_F(ScanControlTest, WithSearchingDisabledAStoppedServiceStaysStopped) {
  OpenWindow();
  // The rest depends on this: with the flag at 1 a tick would start the stopped service again.
  ASSERT_EQ(Searching(), 0);
  Click(Scan::kPingButton);
  EXPECT_TRUE(Running(SID_PING));
  EXPECT_EQ(Label(Scan::kPingButton), "Start Ping Service");  // a click changes no label
  Panel().Tick();
  EXPECT_EQ(Label(Scan::kPingButton), "Stop Ping Service");
  // The same button now stops the service. The stop takes effect later, so the wait must come
  // before the next tick.
  Click(Scan::kPingButton);
  ASSERT_TRUE(WaitStopped(SID_PING));
  Panel().Tick();
  EXPECT_EQ(Label(Scan::kPingButton), "Start Ping Service");
  // One more tick, so that a restart by either of the two would show in the check below.
  Panel().Tick();
  EXPECT_FALSE(Running(SID_PING));
}

TEST_F(ScanControlTest, WithSearchingEnabledTheTickStartsTheScannersAgain) {
  OpenWindow();
  // The flag was 0 after opening, so this click turns it to 1.
  Click(Scan::kSearchingButton);
  ASSERT_EQ(Searching(), 1);
  Panel().Tick();
  // The labels show the state before this tick's starts.
  EXPECT_EQ(Label(Scan::kPingButton), "Start Ping Service");
  EXPECT_EQ(Label(Scan::kSearchingButton), "Disable Searching");
  EXPECT_TRUE(Running(SID_PING));
  EXPECT_TRUE(Running(SID_INDEX));
  EXPECT_TRUE(Running(SID_IPMAP));
  // The second tick sees the services that the first one started, and only now do the labels
  // change to Stop.
  Panel().Tick();
  EXPECT_EQ(Label(Scan::kPingButton), "Stop Ping Service");
  EXPECT_EQ(Label(Scan::kIndexButton), "Stop Indexing Service");
  EXPECT_EQ(Label(Scan::kIpMapButton), "Stop IP Mapping Maint Service");

  Click(Scan::kPingButton);
  ASSERT_TRUE(WaitStopped(SID_PING));
  // With searching still enabled, one tick undoes the stop made by the click.
  Panel().Tick();
  EXPECT_TRUE(Running(SID_PING));

  Click(Scan::kSearchingButton);
  EXPECT_EQ(Searching(), 0);
  Panel().Tick();
  EXPECT_EQ(Label(Scan::kSearchingButton), "Enable Searching");
  EXPECT_TRUE(Running(SID_INDEX));  // disabling searching stops nothing
}

TEST_F(ScanControlTest, ClosingTheWindowWhileTheScannersRunEndsPromptly) {
  OpenWindow();
  Click(Scan::kSearchingButton);
  Panel().Tick();
  ASSERT_TRUE(Running(SID_PING) && Running(SID_INDEX) && Running(SID_IPMAP));
  mvguitest::Pump(300);  // their lines arrive in their panels meanwhile
  EXPECT_GT(View().Console(1)->CharacterCount(), 0);
  frame->close();
  // The clock covers the destruction alone, not close(). The fixture's TearDown resets the pointer
  // again, which does nothing once it is empty.
  const auto before = std::chrono::steady_clock::now();
  frame.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_FALSE(Running(SID_PING) || Running(SID_INDEX) || Running(SID_IPMAP));
  // The host object outlives the window as a fixture member, so it can still be asked after the
  // window has gone.
  EXPECT_FALSE(host.IsStarted());
}

TEST_F(ScanControlTest, PerformMaintenanceStartsARunAndShowsItsConsole) {
  OpenWindow();
  // Kept to show that the click switches the visible pane without moving the tree's selection.
  QTreeWidgetItem* selected = frame->TreePane()->TreeControl()->currentItem();
  Click(Scan::kMaintButton);
  EXPECT_TRUE(host.Service(SID_MAINT)->IsEnabled());
  EXPECT_FALSE(View().Console(0)->isHidden());
  EXPECT_TRUE(View().ScanControl()->isHidden());
  EXPECT_EQ(frame->TreePane()->TreeControl()->currentItem(), selected);
  // Unlike the three service buttons, this one has no Stop label after a start.
  Panel().Tick();
  EXPECT_EQ(Label(Scan::kMaintButton), "Perform Maintenance");
}

TEST_F(ScanControlTest, OnlyClicksOfTheFiveIdsAct) {
  OpenWindow();
  // The last two values hold a real button id in the low 16 bits and a nonzero high half. A panel
  // that looked at the low half alone would start the ping service and switch searching on.
  for (uint32_t command : {20002u, 20004u, (1u << 16) | Scan::kPingButton, (5u << 16) | Scan::kSearchingButton}) {
    Panel().OnCommand(command);
  }
  EXPECT_FALSE(Running(SID_PING));
  EXPECT_EQ(Searching(), 0);
}

}  // namespace
