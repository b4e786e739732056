// The main frame: panes and layout, the navigation tree switching panels, start and shut-down.
#include <QScrollBar>
#include <QSplitter>
#include <QTreeWidget>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "apps/mvfatalerror.h"
#include "apps/mvshareddata.h"
#include "interface/mvconsoleapp.h"
#include "interface/mvuiwndmachines.h"
#include "interface/mvuiwndscancontrol.h"
#include "interface/mvuiwndtree.h"
#include "mvguitest.h"

namespace {

using mvguitest::WindowTest;

// The panel index that is visible now, -1 for none; -2 when more than one is.
int VisiblePanel(MvUiWndView& view) {
  // Starts at -1 and takes the index of the first shown panel. A second one turns it into -2,
  // where it stays: with panels 1 and 7 shown it goes -1, 1, -2, and a third would leave -2.
  int visible = -1;
  auto note = [&](QWidget* panel, int index) {
    // isHidden asks about the panel's own flag, so the answer does not depend on whether the
    // windows around it are on screen.
    if (panel == nullptr || panel->isHidden()) return;
    visible = visible == -1 ? index : -2;
  };
  for (int k = 0; k < kConsolePanelCount; ++k) note(view.Console(k), k);
  note(view.ScanControl(), MvUiWndView::kScanControlPanel);
  note(view.Machines(), MvUiWndView::kMachinesPanel);
  return visible;
}

// Goes through the tree's current item, as a click would. Qt signals a change only when the
// current item differs, so selecting the same id twice in a row switches nothing the second time.
void Select(MvUiWndFrame& frame, int id) {
  frame.TreePane()->TreeControl()->setCurrentItem(frame.TreePane()->Item(id));
}

TEST_F(WindowTest, StartsWithTheScanControlPanelAndAStartedHost) {
  OpenWindow();
  EXPECT_EQ(frame->windowTitle(), "MoravelSearch 3.5");
  EXPECT_TRUE(host.IsStarted());
  EXPECT_EQ(View().ConsolePanelCount(), 6u);
  EXPECT_EQ(VisiblePanel(View()), MvUiWndView::kScanControlPanel);
  // The service runs on its own, so its start is waited for rather than expected at once.
  EXPECT_TRUE(mvtest::WaitUntil([&] { return host.Service(SID_SEARCH_MONITOR)->IsRunning(); }));
}

TEST_F(WindowTest, TreeHoldsTheEightItemsInOrder) {
  OpenWindow();
  QTreeWidget* tree = frame->TreePane()->TreeControl();
  EXPECT_EQ(tree->objectName(), "10002");
  struct Expected {
    int id;
    const char* text;
    int parent;
  };
  // Listed parent before children, the order in which QTreeWidgetItemIterator walks the tree;
  // parent 0 marks a top-level item. The blank that ends "MoravelMonitor " is part of the compared
  // text.
  const Expected expected[] = {{2000, "MoravelControl", 0},     {2001, "Pinger", 2000},
                               {2002, "Indexer", 2000},         {2004, "IP Mapper Maint", 2000},
                               {3000, "MoravelMonitor ", 0},    {3001, "Search Monitor", 3000},
                               {3003, "Machine Monitor", 3000}, {4000, "MoravelMaintenance", 0}};
  int n = 0;
  for (QTreeWidgetItemIterator it(tree); *it != nullptr; ++it, ++n) {
    // Stops before expected is read past its end; the count after the loop catches a tree with too
    // few items.
    ASSERT_LT(n, 8);
    EXPECT_EQ((*it)->data(0, Qt::UserRole).toInt(), expected[n].id);
    EXPECT_EQ((*it)->text(0), expected[n].text);
    const int parent = (*it)->parent() == nullptr ? 0 : (*it)->parent()->data(0, Qt::UserRole).toInt();
    EXPECT_EQ(parent, expected[n].parent);
  }
  EXPECT_EQ(n, 8);
  EXPECT_TRUE(frame->TreePane()->Item(2000)->isExpanded());
  EXPECT_TRUE(frame->TreePane()->Item(3000)->isExpanded());
}

TEST_F(WindowTest, TreeSelectionsSwitchThePanel) {
  OpenWindow();
  struct Step {
    int id;
    int visible;
  };
  // The order matters: item 3000 has no panel of its own and leaves the last one showing, so it is
  // tried after 2001 (panel 1 stays) and again after 3001 (panel 5 stays).
  const Step steps[] = {{2001, 1}, {3000, 1}, {2000, 7}, {2002, 3}, {2004, 4}, {3001, 5},
                        {3000, 5}, {4000, 0}, {3003, 8}, {2000, 7}};
  for (const Step& step : steps) {
    Select(*frame, step.id);
    EXPECT_EQ(VisiblePanel(View()), step.visible) << "after selecting " << step.id;
  }
  // Panel 2 belongs to no item.
  for (int id : {2000, 2001, 2002, 2004, 3000, 3001, 3003, 4000}) EXPECT_NE(MvUiWndTree::PanelOfItem(id), 2);
}

TEST_F(WindowTest, ShowPanelWithoutAPanelHidesEverything) {
  OpenWindow();
  // 6 is the gap between the console panels 0 to 5 and panel 7, 9 lies past the last panel, and -1
  // lies below the first. Panel 7 is shown before each one so that there is something to hide.
  for (int index : {6, 9, -1}) {
    View().ShowPanel(7);
    View().ShowPanel(index);
    EXPECT_EQ(VisiblePanel(View()), -1) << index;
  }
}

TEST_F(WindowTest, MachineListIsRefilledEachTimeItIsShown) {
  // Written before the window opens, because the host maps the file when it starts.
  dir.WriteMachineMap({mvtest::MakeMachine("127.0.0.1", "FIRST", 1, 0)});
  OpenWindow();
  Select(*frame, 3003);
  QTreeWidget* list = View().Machines()->ListControl();
  ASSERT_EQ(list->topLevelItemCount(), 1);
  EXPECT_EQ(list->topLevelItem(0)->text(1), "FIRST");
  host.StoreMachineName(*host.GetMachineMapRecord(0), "SECOND");
  EXPECT_EQ(list->topLevelItem(0)->text(1), "FIRST");  // kept while the panel stays visible
  // Another panel has to come between: 3003 is already the current item, and choosing it again
  // would not refill the list.
  Select(*frame, 2000);
  Select(*frame, 3003);
  EXPECT_EQ(list->topLevelItem(0)->text(1), "SECOND");
}

TEST_F(WindowTest, ResizingKeepsTheTreeWidthAndResizesEveryPanel) {
  OpenWindow();
  for (QSize size : {QSize(900, 600), QSize(1300, 820)}) {
    frame->resize(size);
    // Lets the event loop deliver the resize before positions are read.
    mvguitest::Pump(30);
    const QPoint viewOrigin = View().mapTo(frame.get(), QPoint(0, 0));
    EXPECT_EQ(viewOrigin.x(), MvUiWndView::kPanelHostX);
    EXPECT_EQ(frame->TreePane()->width(), MvUiWndFrame::kTreeWidth);
    const QSize column = View().size();
    EXPECT_EQ(column.width(), frame->centralWidget()->width() - MvUiWndView::kPanelHostX - MvUiWndFrame::kSplitterBorder);
    // Panel geometry is relative to the view, hence the origin 0,0. Panels that are hidden at the
    // moment must have followed the new size too.
    for (int k = 0; k < kConsolePanelCount; ++k) EXPECT_EQ(View().Console(k)->geometry(), QRect(QPoint(0, 0), column));
    EXPECT_EQ(View().ScanControl()->geometry(), QRect(QPoint(0, 0), column));
    EXPECT_EQ(View().Machines()->geometry(), QRect(QPoint(0, 0), column));
  }
}

TEST_F(WindowTest, SearchMonitorLinesAppearInItsPanel) {
  OpenWindow();
  SearchMonitorSlot* slot = host.GetSearchMonitorSlot(3);
  ASSERT_NE(slot, nullptr);
  std::strcpy(slot->Origin, "10.1.2.3");
  std::strcpy(slot->Request, "q=report");
  // Comes after both fields are filled, since the monitor may read the slot as soon as it is
  // marked.
  MarkSlotInUse(*slot);
  ASSERT_TRUE(mvguitest::PumpUntil([&] { return View().Console(5)->CharacterCount() > 0; }));
  EXPECT_EQ(mvguitest::Runs(*View().Console(5)), "[b]10.1.2.3: [W]q=report\n");
}

TEST_F(WindowTest, ClosingTheWindowWhileWorkersPrintEndsPromptly) {
  OpenWindow();
  std::atomic<int> printed{0};
  std::vector<std::thread> workers;
  for (int panel : {0, 1, 3, 4}) {
    ConsoleWindowHandle handle = View().ConsolePanel(panel);
    // The handle is captured by value, so each worker keeps its own copy after the panels are
    // gone. The loop ends only when Print returns false.
    workers.emplace_back([handle, &printed] {
      while (handle->Print("&g&working&0& on it\n")) ++printed;
    });
  }
  // Makes sure the workers are really printing when the window closes.
  ASSERT_TRUE(mvguitest::PumpUntil([&] { return printed.load() > 50; }));
  frame->close();
  const auto before = std::chrono::steady_clock::now();
  // Destroying the frame destroys the panels, which makes the workers' Print fail; without that
  // the joins below would never return.
  frame.reset();
  for (auto& worker : workers) worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_FALSE(host.IsStarted());
  EXPECT_FALSE(host.Service(SID_SEARCH_MONITOR)->IsRunning());
  EXPECT_EQ(host.GetControlBlock(), nullptr);
}

// Runs the whole application in a data directory without moravel.ini.
void RunWithoutConfiguration() {
  mvtest::TempDataDir dir(false);
  MvServiceHost host;
  int argc = 1;
  char name[] = "mvconsole";
  char* argv[] = {name, nullptr};
  // Run has to end the process itself: the death test fails if this function simply returns.
  MvConsoleApp().Run(argc, argv);
}

TEST(ConsoleAppTest, MissingConfigurationEndsWithTheMessageAndStatusZero) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing from a
  // bare fork, which matters where threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunWithoutConfiguration(), ::testing::ExitedWithCode(0), "moravel.ini could not be found");
}

// Runs the application in the working directory and sends it Ctrl+C once it is up.
int RunUntilCtrlC() {
  // Started first because Run blocks until the application ends. The delay has to outlast
  // start-up, or the signal arrives before the application can handle it.
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    kill(getpid(), SIGINT);
  });
  int argc = 1;
  char name[] = "mvconsole";
  char* argv[] = {name, nullptr};
  const int status = MvConsoleApp().Run(argc, argv);
  interrupter.join();
  return status;
}

// Runs the application in a valid data directory until Ctrl+C; reports on stderr whether the host
// was stopped and the shared names withdrawn when Run returned.
void RunUntilInterrupted() {
  mvtest::TempDataDir dir;
  MvServiceHost host;
  host.Timings().stopWaitMs = 10;
  const int status = RunUntilCtrlC();
  // Looked up while host still exists, so it shows what Run withdrew and not what the host's
  // destructor might.
  const bool namesGone = !std::filesystem::exists(dir.File("names/Global/MV35_MoravelControl"));
  std::fprintf(stderr, "run returned %d, host %s, names %s\n", status, host.IsStarted() ? "started" : "stopped",
               namesGone ? "withdrawn" : "left");
  // The exit status is 0 whatever happened; the verdict rests on the line printed above, which the
  // test matches.
  std::exit(0);
}

TEST(ConsoleAppTest, CtrlCEndsTheConsoleAsClosingTheWindowDoes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunUntilInterrupted(), ::testing::ExitedWithCode(0), "run returned 0, host stopped, names withdrawn");
}

// Runs the application with the environment naming a locale other than C, which the window
// library adopts; reports the locale that times and numbers are formatted in.
void RunInAnotherLocale() {
  // Set before Run, as the library reads the environment when the application object is created.
  // LC_ALL overrides the other locale variables, and the 1 replaces a value already set.
  setenv("LC_ALL", "C.UTF-8", 1);
  mvtest::TempDataDir dir;
  MvServiceHost host;
  host.Timings().stopWaitMs = 10;
  RunUntilCtrlC();
  // With nullptr setlocale only reports the current locale. The setting belongs to the process, so
  // it can still be read after Run has returned.
  std::fprintf(stderr, "times in %s, numbers in %s.\n", std::setlocale(LC_TIME, nullptr), std::setlocale(LC_NUMERIC, nullptr));
  std::exit(0);
}

TEST(ConsoleAppTest, TimesAndNumbersAreFormattedInTheCLocale) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunInAnotherLocale(), ::testing::ExitedWithCode(0), "times in C, numbers in C\\.");
}

}  // namespace
