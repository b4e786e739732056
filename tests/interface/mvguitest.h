#pragma once
// Shared helpers of the window tests: one QApplication per test process (offscreen platform),
// event pumping, and a readable dump of a console panel's coloured runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>
#include <string>

#include "interface/mvuicolor.h"
#include "interface/mvuiwndconsole.h"

// A process that ends through FatalError exits with its QApplication alive; the font library's
// caches are then still allocated. That is not a leak of ours.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace mvguitest {

// The test process's application object, made on first use and destroyed after the last test
// (not at exit, when Qt's own globals are already gone).
inline QApplication& App() {
  static QApplication* app = nullptr;
  if (app == nullptr) {
    static int argc = 1;
    static char name[] = "mvguitest";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    struct Owner : ::testing::Environment {
      void TearDown() override {
        delete app;
        app = nullptr;
      }
    };
    ::testing::AddGlobalTestEnvironment(new Owner);
  }
  return *app;
}

// Runs the UI thread's event handling until condition holds or the time runs out.
inline bool PumpUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

inline void Pump(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
}

inline char ColorTag(const QColor& c) {
  switch (MvFromQColor(c)) {
    case MvRgb(0, 0, 255): return 'B';
    case MvRgb(255, 0, 0): return 'R';
    case MvRgb(0, 128, 255): return 'b';
    case MvRgb(128, 128, 128): return 'g';
    case MvRgb(255, 255, 255): return 'W';
    default: return '?';
  }
}

// The log as "[R]-----[W] text\n": a colour tag wherever the colour changes, line breaks as is,
// text in UTF-8.
inline std::string Runs(const MvUiWndConsole& panel) {
  std::string out;
  char current = 0;
  const MvConsoleLines& lines = panel.Lines();
  for (int i = 0; i < lines.LineCount(); ++i) {
    if (i != 0) out += '\n';
    const MvConsoleLines::Line& line = lines.LineAt(i);
    int32_t start = 0;
    for (const MvConsoleLines::Run& run : line.runs) {
      const char tag = ColorTag(MvToQColor(run.colour));
      if (tag != current) {
        out += '[';
        out += tag;
        out += ']';
        current = tag;
      }
      out += line.text.sliced(start, run.end - start).toStdString();
      start = run.end;
    }
  }
  return out;
}

// The panel's text without colours, lines joined by line breaks.
inline QString PlainText(const MvUiWndConsole& panel) {
  QStringList lines;
  for (int i = 0; i < panel.Lines().LineCount(); ++i) lines << panel.Lines().LineAt(i).text;
  return lines.join(u'\n');
}

}  // namespace mvguitest

#include <gtest/gtest.h>

#include <memory>

#include "apps/mvservicehost.h"
#include "interface/mvuiwndframe.h"
#include "interface/mvuiwndview.h"
#include "mvtestenv.h"

namespace mvguitest {

// A real host over a temporary data directory and the whole window built on it (which starts
// the host). Members are declared so that the window goes first, then the host, then the directory.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    host.Timings().stopWaitMs = 10;
    host.Timings().monitorPollMs = 5;
    host.Timings().pauseStepMs = 5;
    host.Timings().maintPollMs = 10;
    host.Timings().maintCompileWaitMs = 10;
  }
  // Builds and shows the window; the host starts inside.
  void OpenWindow() {
    frame = std::make_unique<MvUiWndFrame>();
    frame->show();
    Pump(20);
  }
  void TearDown() override { frame.reset(); }
  MvUiWndView& View() { return *frame->ViewPane(); }

  mvtest::TempDataDir dir;
  MvServiceHost host;
  std::unique_ptr<MvUiWndFrame> frame;
};

}  // namespace mvguitest
