// One worker thread prints coloured lines through a visible console panel's handle, as a crawler
// does, and the figures of each tenth of the run are compared: lines per second (goal: at least
// 50 000 in every tenth, the last tenth at least two thirds of the first) and the growth of the
// resident memory (goal: under 100 MB). The run then checks its work: the panel holds exactly the
// newest lines up to its limit, in order, each in its colours.
// Prints one "result" line for bench/console_append.sh, which runs it several times.
//   console_append_bench [lines (1000000)] [line limit of the panel (default)]
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "interface/mvuiwndconsole.h"

namespace {

constexpr int kSegments = 10;

double ResidentMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// The line the worker prints as number i, and the plain text the panel shows for it.
void FormatLine(char* out, size_t size, int i) {
  std::snprintf(out, size, "10.0.%d.%d&b&: &0&WORKSTATION%05d (&g&Offline&0&) &R&-----&0& line %d\n",
                (i / 250) % 250, i % 250, i % 100000, i);
}

std::string PlainLine(int i) {
  char line[160];
  std::snprintf(line, sizeof line, "10.0.%d.%d: WORKSTATION%05d (Offline) ----- line %d", (i / 250) % 250, i % 250,
                i % 100000, i);
  return line;
}

// The colours of one shown line, as one letter per run: white, light blue, white, grey, white, red, white.
std::string ColourRuns(const MvConsoleLines::Line& line) {
  std::string runs;
  for (const MvConsoleLines::Run& run : line.runs) {
    switch (run.colour) {
      case MvRgb(255, 255, 255): runs += 'W'; break;
      case MvRgb(0, 128, 255): runs += 'b'; break;
      case MvRgb(128, 128, 128): runs += 'g'; break;
      case MvRgb(255, 0, 0): runs += 'R'; break;
      default: runs += '?';
    }
  }
  return runs;
}

// Empty when the panel holds exactly the newest `kept` of `total` lines in order and in colour.
std::string CheckPanel(const MvUiWndConsole& panel, int total, int kept) {
  const MvConsoleLines& lines = panel.Lines();
  // The log ends with a line break, after which the panel holds one empty line.
  if (lines.LineCount() != kept + 1 || !lines.LineAt(kept).text.isEmpty()) {
    return "panel holds " + std::to_string(lines.LineCount() - 1) + " lines, expected " + std::to_string(kept);
  }
  for (int row = 0, i = total - kept; i < total; ++row, ++i) {
    const MvConsoleLines::Line& line = lines.LineAt(row);
    if (line.text.toStdString() != PlainLine(i)) return "line " + std::to_string(i) + " reads " + line.text.toStdString();
    // Colours of every thousandth line, and of the first and the last.
    if ((i % 1000 == 0 || row == 0 || i == total - 1) && ColourRuns(line) != "WbWgWRW") {
      return "line " + std::to_string(i) + " has the colours " + ColourRuns(line);
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int total = argc > 1 ? std::atoi(argv[1]) : 1000000;
  if (total < kSegments * 100) {
    std::fprintf(stderr, "usage: %s [lines >= %d] [line limit]\n", argv[0], kSegments * 100);
    return 2;
  }
  MvUiWndConsole panel;
  if (argc > 2) panel.SetLineLimit(std::atoi(argv[2]));
  const int kept = std::min(total, panel.LineLimit());
  panel.resize(800, 600);
  panel.show();
  QApplication::processEvents();

  ConsoleWindowHandle handle = panel.Handle();
  const double rssBefore = ResidentMb();
  std::vector<double> segmentRates;
  double rssPeak = rssBefore;
  bool printed = true;
  const auto start = std::chrono::steady_clock::now();
  std::thread worker([&] {
    char line[160];
    const int perSegment = total / kSegments;
    auto segmentStart = std::chrono::steady_clock::now();
    for (int i = 0; i < total && printed; ++i) {
      FormatLine(line, sizeof line, i);
      printed = handle->Print(line);
      if ((i + 1) % perSegment == 0) {
        const auto now = std::chrono::steady_clock::now();
        segmentRates.push_back(perSegment / std::chrono::duration<double>(now - segmentStart).count());
        rssPeak = std::max(rssPeak, ResidentMb());
        segmentStart = now;
      }
    }
    // The last request has been handed over once it returns; an empty request behind it runs
    // after everything before it.
    handle->Print("");
    QMetaObject::invokeMethod(&app, [] { QApplication::quit(); }, Qt::QueuedConnection);
  });
  app.exec();
  // The quit request ran after the last line was shown.
  const double allSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  worker.join();
  QApplication::processEvents();
  rssPeak = std::max(rssPeak, ResidentMb());

  if (!printed) {
    std::fprintf(stderr, "a print request failed\n");
    return 1;
  }
  const std::string fault = CheckPanel(panel, total, kept);
  if (!fault.empty()) {
    std::fprintf(stderr, "the panel is wrong: %s\n", fault.c_str());
    return 1;
  }
  std::vector<double> sorted = segmentRates;
  std::sort(sorted.begin(), sorted.end());
  const double slowest = sorted.front();
  const double flat = segmentRates.back() / segmentRates.front();
  std::printf("lines printed: %d by one worker thread; panel keeps %d (checked: order and colours)\n", total, kept);
  std::printf("lines/s of each tenth:");
  for (double rate : segmentRates) std::printf(" %.0f", rate);
  std::printf("\n");
  std::printf("result slowest_tenth_lines_per_s=%.0f last_to_first=%.2f rss_growth_mb=%.1f shown_lines_per_s=%.0f\n",
              slowest, flat, rssPeak - rssBefore, total / allSeconds);
  return 0;
}
