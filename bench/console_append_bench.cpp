// Appends 100 000 coloured lines to one console panel and compares the time of the last 1 000
// with the first 1 000. Appending touches only the new runs, so the ratio should stay near 1
// (goal: at most 1.5). The panel is shown and the event loop runs every 1 000 lines, as in use.
//   bench/console_append.sh [lines]
#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>

#include "interface/mvuiwndconsole.h"

namespace {

double AppendLines(MvUiWndConsole& panel, int first, int count) {
  QElapsedTimer timer;
  timer.start();
  char line[160];
  for (int i = first; i < first + count; ++i) {
    std::snprintf(line, sizeof line, "10.0.%d.%d&b&: &0&WORKSTATION%05d (&g&Offline&0&) &R&-----&0& line %d\n",
                  (i / 250) % 250, i % 250, i % 100000, i);
    panel.AppendMarkup(line);
  }
  QApplication::processEvents();
  return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int total = argc > 1 ? std::atoi(argv[1]) : 100000;
  constexpr int kBatch = 1000;
  if (total < 2 * kBatch) {
    std::fprintf(stderr, "usage: %s [lines >= %d]\n", argv[0], 2 * kBatch);
    return 2;
  }
  MvUiWndConsole panel;
  panel.resize(800, 600);
  panel.show();
  QElapsedTimer all;
  all.start();
  const double firstMs = AppendLines(panel, 0, kBatch);
  double lastMs = 0;
  for (int done = kBatch; done < total; done += kBatch) lastMs = AppendLines(panel, done, kBatch);
  const double totalMs = static_cast<double>(all.nsecsElapsed()) / 1e6;
  std::printf("lines appended:      %d (%d characters in the log)\n", total, panel.CharacterCount());
  std::printf("first %d lines:    %.1f ms\n", kBatch, firstMs);
  std::printf("last %d lines:     %.1f ms\n", kBatch, lastMs);
  std::printf("ratio last/first:    %.2f (goal: at most 1.5)\n", lastMs / firstMs);
  std::printf("total:               %.0f ms\n", totalMs);
  return 0;
}
