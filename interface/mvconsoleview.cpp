/*
 * Paints a log straight from an MvConsoleLines that it only reads, so a line's index there serves
 * as scroll position and selection end alike. Appends, drops and clears start one single-shot
 * timer; when it fires, RefreshNow() recomputes the scroll ranges, moves to the end unless lines
 * are selected, and asks for a repaint. Since indices are kept between calls, the owner has to
 * report drops and clears.
 */
#include "interface/mvconsoleview.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

#include "interface/mvconsolelines.h"

namespace {

// At most this many refreshes a second while lines arrive.
constexpr int kRefreshIntervalMs = 40;
constexpr int kMargin = 2;
// A long line is painted up to the right edge; the rest is never laid out.
constexpr int kLongRunPiece = 512;

}  // namespace

MvConsoleView::MvConsoleView(const MvConsoleLines& lines, QWidget* parent)
    : QAbstractScrollArea(parent), lines_(lines) {
  refresh_.setSingleShot(true);
  refresh_.setInterval(kRefreshIntervalMs);
  connect(&refresh_, &QTimer::timeout, this, [this] { RefreshNow(); });
  setFocusPolicy(Qt::StrongFocus);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // paintEvent() fills the whole viewport itself, so a background fill before it would be wasted.
  viewport()->setAutoFillBackground(false);
}

void MvConsoleView::LinesAppended() {
  // A running timer is not restarted: a restart at each append would put the refresh off for as
  // long as text streams in.
  if (!refresh_.isActive()) refresh_.start();
}

void MvConsoleView::LinesDropped(int count) {
  if (anchor_ >= 0) {
    // The selected lines stay in view where they are while older lines go.
    anchor_ = std::max(anchor_ - count, 0);
    // With anchor 5, current 8 and 3 lines dropped, the selection becomes 2 to 5: the same lines
    // under their new indices.
    current_ = std::max(current_ - count, 0);
    verticalScrollBar()->setValue(verticalScrollBar()->value() - count);
  }
  LinesAppended();
}

void MvConsoleView::LinesCleared() {
  anchor_ = current_ = -1;
  LinesAppended();
}

void MvConsoleView::RefreshNow() {
  refresh_.stop();
  // The range has to be updated first, because the jump to the end below uses its maximum.
  UpdateScrollBars();
  // The end of the log stays in view, unless the operator holds lines selected.
  QScrollBar* bar = verticalScrollBar();
  if (anchor_ < 0) bar->setValue(bar->maximum());
  viewport()->update();
}

int MvConsoleView::RowHeight() const { return std::max(fontMetrics().lineSpacing(), 1); }

int MvConsoleView::VisibleRows() const { return std::max(viewport()->height() / RowHeight(), 1); }

void MvConsoleView::UpdateScrollBars() {
  const int rows = VisibleRows();
  verticalScrollBar()->setPageStep(rows);
  // The bar's value is the index of the top line: 1000 lines with 40 rows in view give 0 to 960,
  // so the last position still fills the view.
  verticalScrollBar()->setRange(0, std::max(lines_.LineCount() - rows, 0));
  const int charWidth = std::max(fontMetrics().horizontalAdvance(QLatin1Char('M')), 1);
  // The width is an estimate, the longest length times the width of an 'M', computed in 64 bits
  // because the product may not fit an int.
  const int64_t width = static_cast<int64_t>(lines_.WidestLine()) * charWidth + 2 * kMargin;
  const int visible = viewport()->width();
  horizontalScrollBar()->setPageStep(visible);
  horizontalScrollBar()->setSingleStep(charWidth);
  horizontalScrollBar()->setRange(0, static_cast<int>(std::clamp<int64_t>(width - visible, 0, INT32_MAX / 2)));
}

void MvConsoleView::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  painter.fillRect(viewport()->rect(), palette().color(QPalette::Base));
  painter.setFont(font());
  const QFontMetrics metrics = fontMetrics();
  const int rowHeight = RowHeight();
  const int width = viewport()->width();
  const int top = verticalScrollBar()->value();
  const int first = SelectionFirst();
  const int last = SelectionLast();
  // The pixel test also admits a row cut off by the bottom edge, which VisibleRows() does not
  // count.
  for (int row = 0, index = top; index < lines_.LineCount() && row * rowHeight < viewport()->height(); ++row, ++index) {
    const int y = row * rowHeight;
    if (index >= first && index <= last) painter.fillRect(0, y, width, rowHeight, palette().color(QPalette::Highlight));
    const MvConsoleLines::Line& line = lines_.LineAt(index);
    // Scrolled to the right, x starts negative; pieces that end left of the edge are measured to
    // advance x but not drawn.
    qreal x = kMargin - horizontalScrollBar()->value();
    int32_t start = 0;
    for (const MvConsoleLines::Run& run : line.runs) {
      painter.setPen(MvToQColor(run.colour));
      // Long runs go in pieces, so a line of thousands of characters is laid out only up to the edge.
      while (start < run.end && x < width) {
        // A run from 0 to 1300 goes as 0 to 512, 512 to 1024 and 1024 to 1300.
        const int32_t end = std::min(run.end, start + kLongRunPiece);
        const QString piece = line.text.sliced(start, end - start);
        const qreal advance = metrics.horizontalAdvance(piece);
        if (x + advance > 0) painter.drawText(QPointF(x, y + metrics.ascent()), piece);
        x += advance;
        start = end;
      }
      start = run.end;
      if (x >= width) break;
    }
  }
}

void MvConsoleView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // A new height changes the number of visible rows, and with it the scroll range, so this does
  // not wait for the timer.
  RefreshNow();
}

int MvConsoleView::LineAt(int y) const {
  const int index = verticalScrollBar()->value() + std::max(y, 0) / RowHeight();
  return std::min(index, lines_.LineCount() - 1);
}

void MvConsoleView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
  anchor_ = current_ = LineAt(static_cast<int>(event->position().y()));
  viewport()->update();
}

void MvConsoleView::mouseMoveEvent(QMouseEvent* event) {
  // Escape or a clear during a drag resets anchor_, and further movement does not begin a new
  // selection.
  if (!(event->buttons() & Qt::LeftButton) || anchor_ < 0) return QAbstractScrollArea::mouseMoveEvent(event);
  current_ = LineAt(static_cast<int>(event->position().y()));
  viewport()->update();
}

int MvConsoleView::SelectionFirst() const { return anchor_ < 0 ? 0 : std::min(anchor_, current_); }

// Without a selection the range is 0 to -1, so the loops and tests over it match no line.
// Otherwise minimum and maximum put an upward drag in order.
int MvConsoleView::SelectionLast() const { return anchor_ < 0 ? -1 : std::max(anchor_, current_); }

QString MvConsoleView::SelectedText() const {
  QString text;
  for (int i = SelectionFirst(); i <= SelectionLast() && i < lines_.LineCount(); ++i) {
    text += lines_.LineAt(i).text;
    text += u'\n';
  }
  return text;
}

void MvConsoleView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    if (QClipboard* clipboard = QApplication::clipboard()) clipboard->setText(SelectedText());
    return;
  }
  if (event->key() == Qt::Key_Escape && anchor_ >= 0) {
    anchor_ = current_ = -1;
    // With the selection gone, this brings the end of the log back into view at once.
    RefreshNow();
    return;
  }
  QAbstractScrollArea::keyPressEvent(event);
}
