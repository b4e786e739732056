#pragma once
// The text control of a console panel: shows the lines of an MvConsoleLines in their colours on
// the panel's background, one row per line, with scroll bars. It paints only the rows in view, and
// after appends it refreshes at most once per short interval, so a stream of prints never costs
// a repaint each. The end of the log stays in view; the operator selects whole lines with the
// mouse, which holds them in view, copies them with Ctrl+C and lets go with Escape.
#include <QAbstractScrollArea>
#include <QTimer>

class MvConsoleLines;

class MvConsoleView : public QAbstractScrollArea {
 public:
  MvConsoleView(const MvConsoleLines& lines, QWidget* parent);

  // The lines changed at the end (or were cleared): refresh soon and bring the end into view.
  void LinesAppended();
  // `count` of the oldest lines were dropped: rows keep pointing at the same lines.
  void LinesDropped(int count);
  void LinesCleared();
  // Refreshes the scroll bars and the end of the log in view now, instead of at the next interval.
  void RefreshNow();

  // The lines the operator selected, as line numbers in the panel; first > last when none.
  int SelectionFirst() const;
  int SelectionLast() const;
  // The selected lines as plain text, each with its line break.
  QString SelectedText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void UpdateScrollBars();
  int RowHeight() const;
  int VisibleRows() const;
  int LineAt(int y) const;

  const MvConsoleLines& lines_;
  QTimer refresh_;
  int anchor_ = -1;  // selection: the line where the mouse went down, and the one it is over
  int current_ = -1;
};
