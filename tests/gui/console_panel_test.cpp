// Console panels: the colour markup, the clear rule and delivery of the services' requests.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QScrollBar>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "interface/mvuiwndconsole.h"
#include "mvguitest.h"

using mvguitest::Runs;

namespace {

// Checks how a console panel turns marked-up text into coloured runs and how requests from other
// threads reach it. AppendMarkup and ClearLog are called on the panel itself, while services go
// through the handle from Handle(), whose Print and Clear return whether the request was carried
// out. A worker's Print waits for the UI thread, so these tests must keep the event loop running
// until the workers are done, or take the panel or the loop away to release them.
struct MarkupCase {
  const char* text;
  const char* runs;  // expected dump of the panel
  int count;         // expected character count
};

// A colour code takes three characters: "&", the colour and one more, whatever that is, so "a&&b"
// loses its b. Unfinished codes at the end vanish, and the unknown codes here leave the text
// white. Only visible characters and line breaks count: in the Cycle 7 case 5 + 19 + 5 + 1 = 30.
const MarkupCase kMarkupCases[] = {
    {"", "", 0},
    {"plain text", "[W]plain text", 10},
    {"&R&", "", 0},
    {"&R&abc&", "[R]abc", 3},
    {"a&&b", "[W]a", 1},
    {"&r&lower", "[W]lower", 5},
    {"&B&one&b&two&g&three", "[B]one[b]two[g]three", 11},
    {"&R&&B&&0&", "", 0},
    {"&R", "", 0},
    {"x&", "[W]x", 1},
    {"&)&text", "[W]text", 4},
    {"&R&-----&0& Beginning Cycle 7 &R&-----\n", "[R]-----[W] Beginning Cycle 7 [R]-----\n", 30},
    {"&R&*&0* Compiling Search 3.0 Databases...\n", "[R]*[W] Compiling Search 3.0 Databases...\n", 36},
    {"  &g&(dir)&0& \\\\SERVER\\share\\\n", "[W]  [g](dir)[W] \\\\SERVER\\share\\\n", 24},
    {"HOST&b&: &0&10.0.0.1 (&g&Offline&0&)\n", "[W]HOST[b]: [W]10.0.0.1 ([g]Offline[W])\n", 25},
};

class MarkupTest : public ::testing::TestWithParam<MarkupCase> {};

TEST_P(MarkupTest, AppendsEachRunInItsColour) {
  mvguitest::App();
  MvUiWndConsole panel;
  panel.AppendMarkup(GetParam().text);
  EXPECT_EQ(Runs(panel), GetParam().runs);
  EXPECT_EQ(panel.CharacterCount(), GetParam().count);
  // Qt counts the document's closing paragraph separator as a character, hence the minus one.
  EXPECT_EQ(panel.TextControl()->document()->characterCount() - 1, GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(Examples, MarkupTest, ::testing::ValuesIn(kMarkupCases));

TEST(ConsolePanelTest, EveryRequestStartsWhiteAndAppendsAtTheEnd) {
  mvguitest::App();
  MvUiWndConsole panel;
  panel.AppendMarkup("&R&red ");
  panel.AppendMarkup("white\n");
  panel.AppendMarkup(nullptr);
  panel.AppendMarkup("&g&next");
  EXPECT_EQ(Runs(panel), "[R]red [W]white\n[g]next");
  // "red " is 4, "white" with its line break 6 and "next" 4; the null request adds nothing.
  EXPECT_EQ(panel.CharacterCount(), 14);
}

TEST(ConsolePanelTest, BlackBackgroundAndAFixedPitchFaceOfNinePoints) {
  mvguitest::App();
  MvUiWndConsole panel;
  QPlainTextEdit* text = panel.TextControl();
  EXPECT_EQ(text->objectName(), "10003");
  EXPECT_TRUE(text->isReadOnly());
  EXPECT_EQ(text->palette().color(QPalette::Base), QColor(Qt::black));
  EXPECT_EQ(text->font().pointSize(), 9);
  // QFontInfo describes the font really in use, which can differ from the one asked for.
  EXPECT_TRUE(QFontInfo(text->font()).fixedPitch()) << QFontInfo(text->font()).family().toStdString();
}

TEST(ConsolePanelTest, ClearStartsTheLogAgainAtPositionZero) {
  mvguitest::App();
  MvUiWndConsole panel;
  panel.AppendMarkup("first line\nsecond line\n");
  panel.ClearLog();
  EXPECT_EQ(panel.CharacterCount(), 0);
  EXPECT_EQ(Runs(panel), "");
  panel.AppendMarkup("&R&de");
  EXPECT_EQ(Runs(panel), "[R]de");
  EXPECT_EQ(panel.CharacterCount(), 2);
}

TEST(ConsolePanelTest, TheEndOfTheLogStaysInView) {
  mvguitest::App();
  MvUiWndConsole panel;
  // The panel is kept small so that 200 lines cannot fit and the scroll bar gets a range.
  panel.resize(400, 200);
  panel.show();
  for (int i = 0; i < 200; ++i) panel.AppendMarkup("&g&line&0& of the log\n");
  mvguitest::Pump(30);
  QScrollBar* bar = panel.TextControl()->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST(ConsolePanelTest, HandleRunsDirectlyOnTheUiThread) {
  mvguitest::App();
  MvUiWndConsole panel;
  ConsoleWindowHandle handle = panel.Handle();
  EXPECT_TRUE(handle->Print("&b&now"));
  // No events are processed between Print and this check, so a request that was merely queued
  // would not show yet.
  EXPECT_EQ(Runs(panel), "[b]now");
  EXPECT_TRUE(handle->Clear());
  EXPECT_EQ(panel.CharacterCount(), 0);
}

TEST(ConsolePanelTest, WorkersPrintingAtOnceArriveWholeAndInOrder) {
  mvguitest::App();
  MvUiWndConsole panel;
  ConsoleWindowHandle handle = panel.Handle();
  constexpr int kThreads = 4;
  constexpr int kLines = 150;
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        char line[64];  // the sender's own buffer: valid only while Print waits
        std::snprintf(line, sizeof line, "&R&T%d&0& line %03d of this thread\n", t, i);
        if (!handle->Print(line)) ++failures;
      }
      ++finished;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the UI thread is busy elsewhere
  // The loop has to run before the joins: joining first would block the UI thread while the
  // workers wait for it in Print.
  ASSERT_TRUE(mvguitest::PumpUntil([&] { return finished.load() == kThreads; }));
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(failures.load(), 0);

  const QStringList lines = panel.TextControl()->toPlainText().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), kThreads * kLines);
  int next[kThreads] = {};
  for (const QString& line : lines) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.toLatin1().constData(), "T%d line %d of this thread", &t, &i), 2) << line.toStdString();
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(line, QString("T%1 line %2 of this thread").arg(t).arg(i, 3, 10, QChar('0')));
    // Each thread's lines must arrive in the order it sent them; how the four threads interleave
    // is left open.
    EXPECT_EQ(i, next[t]++);
  }
}

TEST(ConsolePanelTest, DestroyingThePanelReleasesBlockedWorkersAtOnce) {
  mvguitest::App();
  auto* panel = new MvUiWndConsole;
  ConsoleWindowHandle handle = panel->Handle();
  std::atomic<bool> done{false};
  std::atomic<int> delivered{0};
  std::thread worker([&] {
    while (handle->Print("&g&busy\n")) ++delivered;
    // Every later request fails at once as well.
    EXPECT_FALSE(handle->Clear());
    done = true;
  });
  // More than 10 deliveries show that requests were getting through before the panel is deleted.
  ASSERT_TRUE(mvguitest::PumpUntil([&] { return delivered.load() > 10; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker now waits on this thread
  const auto before = std::chrono::steady_clock::now();
  // The handle outlives the panel. Deleting the panel has to make the waiting Print return false,
  // otherwise the join below would never end.
  delete panel;
  worker.join();
  EXPECT_TRUE(done.load());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

TEST(ConsolePanelTest, RequestsFailAtOnceAfterTheEventLoopHasEnded) {
  QApplication& app = mvguitest::App();
  MvUiWndConsole panel;
  ConsoleWindowHandle handle = panel.Handle();
  // The timer fires only once exec runs, so the loop has really started and ended before the
  // requests are made.
  QTimer::singleShot(0, &app, [&] { app.quit(); });
  app.exec();
  bool printed = true;
  std::thread worker([&] { printed = handle->Print("too late\n"); });
  // Nothing pumps events here, so a Print that still waited for the UI thread would hang the test.
  worker.join();
  EXPECT_FALSE(printed);
  // The direct route on the UI thread needs no loop, yet it is refused as well.
  EXPECT_FALSE(handle->Print("from the UI thread\n"));
}

}  // namespace
