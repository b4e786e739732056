// Console panels: the colour markup, the clear rule and delivery of the services' requests.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "interface/mvconsolehandle.h"
#include "interface/mvconsoleview.h"
#include "interface/mvuiwndconsole.h"
#include "mvguitest.h"

using mvguitest::Runs;

namespace {

struct MarkupCase {
  const char* text;
  const char* runs;  // expected dump of the panel
  int count;         // expected character count
};

const MarkupCase kMarkupCases[] = {
    {"", "", 0},
    {"plain text", "[W]plain text", 10},
    {"&R&", "", 0},
    {"&R&abc&", "[R]abc", 3},
    {"a&&b", "[W]a&b", 3},  // "&&": a literal ampersand, as names from the network are written
    {"&R&R&&D&&&0&x&&", "[R]R&D&[W]x&", 6},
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
  EXPECT_EQ(mvguitest::PlainText(panel).size(), GetParam().count);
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
  EXPECT_EQ(panel.CharacterCount(), 14);
}

TEST(ConsolePanelTest, BlackBackgroundAndAFixedPitchFaceOfNinePoints) {
  mvguitest::App();
  MvUiWndConsole panel;
  MvConsoleView* text = panel.TextControl();
  EXPECT_EQ(text->objectName(), "10003");
  EXPECT_EQ(text->palette().color(QPalette::Base), QColor(Qt::black));
  EXPECT_EQ(text->font().pointSize(), 9);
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

TEST(ConsolePanelTest, TheOperatorCannotTypeIntoTheLog) {
  mvguitest::App();
  MvUiWndConsole panel;
  panel.AppendMarkup("&R&log\n");
  QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x");
  QApplication::sendEvent(panel.TextControl(), &press);
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
  QApplication::sendEvent(panel.TextControl(), &enter);
  EXPECT_EQ(Runs(panel), "[R]log\n");
}

TEST(ConsolePanelTest, OverItsLineLimitAPanelDropsItsOldestLinesAndKeepsTheColoursOfTheRest) {
  mvguitest::App();
  MvUiWndConsole panel;
  EXPECT_EQ(panel.LineLimit(), 100000);
  panel.SetLineLimit(3);
  for (int i = 0; i < 7; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "&R&%d&0& white &g&grey&b&\n", i);
    panel.AppendMarkup(line);
  }
  // The line being written is kept beside the limit's complete lines.
  panel.AppendMarkup("&B&open");
  EXPECT_EQ(Runs(panel), "[R]4[W] white [g]grey\n[R]5[W] white [g]grey\n[R]6[W] white [g]grey\n[B]open");
  EXPECT_EQ(panel.CharacterCount(), mvguitest::PlainText(panel).size());
  EXPECT_EQ(panel.Lines().DroppedLines(), 4);

  // A line break inside a run drops the oldest line at once.
  panel.AppendMarkup(" end\n&g&next\n");
  EXPECT_EQ(Runs(panel), "[R]6[W] white [g]grey\n[B]open[W] end\n[g]next\n");
  EXPECT_EQ(panel.CharacterCount(), mvguitest::PlainText(panel).size());

  // A lower limit drops at once; a clear starts again with nothing dropped from the new log.
  panel.SetLineLimit(1);
  EXPECT_EQ(Runs(panel), "[g]next\n");
  panel.ClearLog();
  EXPECT_EQ(panel.CharacterCount(), 0);
  panel.AppendMarkup("&R&a\nb");
  EXPECT_EQ(Runs(panel), "[R]a\nb");

  // Lines that take the place of dropped ones, long or short, hold only their own text and colours.
  panel.SetLineLimit(2);
  panel.AppendMarkup(("&g&" + std::string(1000, 'x') + "&R&y\n").c_str());
  for (const char* line : {"&B&1\n", "2&g&2\n", "&R&3\n", "4"}) panel.AppendMarkup(line);
  EXPECT_EQ(Runs(panel), "[W]2[g]2\n[R]3\n[W]4");
  EXPECT_EQ(panel.CharacterCount(), mvguitest::PlainText(panel).size());
}

TEST(ConsolePanelTest, LimitOfZeroKeepsOneLine) {
  mvguitest::App();
  MvUiWndConsole panel;
  panel.SetLineLimit(0);
  EXPECT_EQ(panel.LineLimit(), 1);
  panel.AppendMarkup("one\ntwo\n");
  EXPECT_EQ(Runs(panel), "[W]two\n");
}

struct Utf8Case {
  const char* text;
  const char* runs;  // UTF-8
  int count;         // characters shown
};

// The texts come from the network and the data files as UTF-8; invalid bytes show as U+FFFD,
// control characters as their symbols.
const Utf8Case kUtf8Cases[] = {
    {"  &g&(dir)&0& \\\\FS1\\B\xC3\xBC" "cher\\\xE6\x97\xA5\xE6\x9C\xAC\n",
     "[W]  [g](dir)[W] \\\\FS1\\B\xC3\xBC" "cher\\\xE6\x97\xA5\xE6\x9C\xAC\n", 24},
    {"&R&\xC3\xA9t\xC3\xA9&0& ok", "[R]\xC3\xA9t\xC3\xA9[W] ok", 6},
    {"bad \xFF byte", "[W]bad \xEF\xBF\xBD byte", 10},
    {"cut \xE6\x97&R&x", "[W]cut \xEF\xBF\xBD\xEF\xBF\xBD[R]x", 7},
    {"latin-1 \xE9t\xE9", "[W]latin-1 \xEF\xBF\xBDt\xEF\xBF\xBD", 11},
    {"&b&\xF0\x9F\x93\x81 folder", "[b]\xF0\x9F\x93\x81 folder", 9},
    // Control characters show as their visible symbols; the line break ends the line.
    {"esc\x1b[31m tab\tbell\x07\x7f\n", "[W]esc\xE2\x90\x9B[31m tab\xE2\x90\x89" "bell\xE2\x90\x87\xE2\x90\xA1\n", 20},
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, TextIsShownAsUtf8InItsColours) {
  mvguitest::App();
  MvUiWndConsole panel;
  ASSERT_TRUE(panel.Handle()->Print(GetParam().text));
  EXPECT_EQ(Runs(panel), GetParam().runs);
  EXPECT_EQ(panel.CharacterCount(), GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(Texts, Utf8Test, ::testing::ValuesIn(kUtf8Cases));

TEST(ConsolePanelTest, SelectedLinesStayInViewAndAreCopied) {
  mvguitest::App();
  MvUiWndConsole panel;
  panel.resize(400, 200);
  panel.show();
  for (int i = 0; i < 100; ++i) panel.AppendMarkup(QString("&g&line %1&0& of the log\n").arg(i).toUtf8().constData());
  MvConsoleView* view = panel.TextControl();
  view->RefreshNow();
  const int top = view->verticalScrollBar()->value();
  ASSERT_GT(top, 0);
  const int rowHeight = view->fontMetrics().lineSpacing();
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, rowHeight / 2), QPointF(5, rowHeight / 2), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view->viewport(), &press);
  QMouseEvent move(QEvent::MouseMove, QPointF(5, rowHeight * 3 / 2), QPointF(5, rowHeight * 3 / 2), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view->viewport(), &move);
  EXPECT_EQ(view->SelectedText(), QString("line %1 of the log\nline %2 of the log\n").arg(top).arg(top + 1));

  // New lines arrive: the selected lines stay where they are.
  panel.SetLineLimit(100);
  for (int i = 100; i < 110; ++i) panel.AppendMarkup("more\n");
  view->RefreshNow();
  EXPECT_EQ(view->verticalScrollBar()->value(), top - 10);
  EXPECT_EQ(view->SelectedText(), QString("line %1 of the log\nline %2 of the log\n").arg(top).arg(top + 1));

  // Escape lets them go: the end comes into view again.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(view, &escape);
  EXPECT_EQ(view->SelectedText(), "");
  EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
}

TEST(ConsolePanelTest, TheEndOfTheLogStaysInView) {
  mvguitest::App();
  MvUiWndConsole panel;
  panel.resize(400, 200);
  panel.show();
  for (int i = 0; i < 200; ++i) panel.AppendMarkup("&g&line&0& of the log\n");
  QScrollBar* bar = panel.TextControl()->verticalScrollBar();
  ASSERT_TRUE(mvguitest::PumpUntil([&] { return bar->maximum() > 0; }));
  EXPECT_EQ(bar->value(), bar->maximum());
  // Rows for every line and the empty one after the last line break.
  EXPECT_EQ(bar->maximum() + bar->pageStep(), 201);
}

TEST(ConsolePanelTest, HandleRunsDirectlyOnTheUiThread) {
  mvguitest::App();
  MvUiWndConsole panel;
  ConsoleWindowHandle handle = panel.Handle();
  EXPECT_TRUE(handle->Print("&b&now"));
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
        char line[64];  // the sender's own buffer, reused at once
        std::snprintf(line, sizeof line, "&R&T%d&0& line %03d of this thread\n", t, i);
        if (!handle->Print(line)) ++failures;
      }
      ++finished;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the UI thread is busy elsewhere
  ASSERT_TRUE(mvguitest::PumpUntil([&] {
    return finished.load() == kThreads && panel.Lines().LineCount() == kThreads * kLines + 1;
  }));
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(failures.load(), 0);

  const QStringList lines = mvguitest::PlainText(panel).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), kThreads * kLines);
  int next[kThreads] = {};
  for (const QString& line : lines) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.toLatin1().constData(), "T%d line %d of this thread", &t, &i), 2) << line.toStdString();
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(line, QString("T%1 line %2 of this thread").arg(t).arg(i, 3, 10, QChar('0')));
    EXPECT_EQ(i, next[t]++);
  }
}

// A worker's print is queued and returns while the UI thread is busy; only a full queue holds it,
// until the UI thread has taken the queue.
TEST(ConsolePanelTest, AWorkersPrintWaitsOnlyForAFullQueue) {
  mvguitest::App();
  MvUiWndConsole panel;
  ConsoleWindowHandle handle = panel.Handle();
  const std::string line = "&g&" + std::string(1021, 'x') + "\n";  // 1 KiB a request
  constexpr int kLines = 2048;                                      // 2 MiB in all
  std::atomic<int> returned{0};
  std::thread worker([&] {
    for (int i = 0; i < kLines; ++i) {
      if (handle->Print(line.c_str())) ++returned;
    }
  });
  // Nothing is handled on this thread meanwhile: the worker stops at the queue's bound.
  const int bound = static_cast<int>(MvConsolePanelHandle::kQueueBytes / line.size()) + 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (returned.load() < bound / 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(returned.load(), bound / 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(returned.load(), bound);
  EXPECT_EQ(panel.CharacterCount(), 0);
  // Once this thread takes the queue the worker goes on, and every line arrives.
  ASSERT_TRUE(mvguitest::PumpUntil([&] { return panel.Lines().LineCount() == kLines + 1; }));
  worker.join();
  EXPECT_EQ(returned.load(), kLines);
  EXPECT_EQ(panel.Lines().LineAt(kLines - 1).text.size(), 1021);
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
  ASSERT_TRUE(mvguitest::PumpUntil([&] { return delivered.load() > 10; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker now waits on this thread
  const auto before = std::chrono::steady_clock::now();
  delete panel;
  worker.join();
  EXPECT_TRUE(done.load());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

TEST(ConsolePanelTest, RequestsFailAtOnceAfterTheEventLoopHasEnded) {
  QApplication& app = mvguitest::App();
  MvUiWndConsole panel;
  ConsoleWindowHandle handle = panel.Handle();
  QTimer::singleShot(0, &app, [&] { app.quit(); });
  app.exec();
  bool printed = true;
  std::thread worker([&] { printed = handle->Print("too late\n"); });
  worker.join();
  EXPECT_FALSE(printed);
  EXPECT_FALSE(handle->Print("from the UI thread\n"));
}

}  // namespace
