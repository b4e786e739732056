/*
 * Feeds one console panel. Markup is split into coloured runs, each run is decoded and added to
 * lines_, and the view is then told whether lines were only added or also dropped. The view reads
 * lines_ by reference and keeps line indices, so each change to lines_ has to be reported to it.
 * The shared handle is closed when the application is about to quit or the panel is destroyed.
 */
#include "interface/mvuiwndconsole.h"

#include <QCoreApplication>
#include <QResizeEvent>

#include "interface/mvconsolehandle.h"
#include "interface/mvconsolemarkup.h"
#include "interface/mvconsoleview.h"
#include "interface/mvuifonts.h"
#include "interface/mvuitext.h"

// lines_ is declared before text_, so it exists when the view takes its reference.
MvUiWndConsole::MvUiWndConsole(QWidget* parent)
    : QWidget(parent),
      lines_(kDefaultLineLimit),
      text_(new MvConsoleView(lines_, this)),
      handle_(std::make_shared<MvConsolePanelHandle>(this)) {
  text_->setObjectName(QString::number(kTextControlId));
  text_->setGeometry(0, 0, width(), height());
  text_->setFrameShape(QFrame::NoFrame);
  QPalette palette = text_->palette();
  palette.setColor(QPalette::Base, Qt::black);
  palette.setColor(QPalette::Text, Qt::white);
  text_->setPalette(palette);
  text_->setFont(MvConsoleFont());
  ClearLog();
  // Once the event loop has ended nothing handles posted requests any more: release the senders.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { CloseHandle(); });
  }
}

MvUiWndConsole::~MvUiWndConsole() {
  // Other owners may still hold the shared handle, so it is closed explicitly instead of relying
  // on its destructor.
  handle_->Close();
  // The view shows lines_, which goes before the base class would delete its children.
  delete text_;
}

ConsoleWindowHandle MvUiWndConsole::Handle() const { return handle_; }

void MvUiWndConsole::CloseHandle() { handle_->Close(); }

void MvUiWndConsole::AppendMarkup(const char* text) {
  ForEachMarkupRun(text, [this](std::string_view run, MvColorRef colour) { AppendRun(run, colour); });
}

void MvUiWndConsole::AppendColored(std::string_view text, MvColorRef colour) { AppendRun(text, colour); }

void MvUiWndConsole::AppendRun(std::string_view text, MvColorRef colour) {
  if (text.empty()) return;
  const QString decoded = MvTextFromBytes(text);
  const int64_t droppedBefore = lines_.DroppedLines();
  lines_.Append(decoded, colour);
  // The dropped count only grows, so the difference is what this run pushed out: in a panel
  // already at its limit, a run with 3 line breaks drops 3 lines.
  const int64_t dropped = lines_.DroppedLines() - droppedBefore;
  if (dropped > 0) text_->LinesDropped(static_cast<int>(dropped));
  else text_->LinesAppended();
}

void MvUiWndConsole::ClearLog() {
  lines_.Clear();
  text_->LinesCleared();
  AppendMarkup("");
}

void MvUiWndConsole::SetLineLimit(int lines) {
  const int64_t droppedBefore = lines_.DroppedLines();
  lines_.SetLineLimit(lines);
  const int64_t dropped = lines_.DroppedLines() - droppedBefore;
  // Raising the limit drops nothing and leaves the view as it is.
  if (dropped > 0) text_->LinesDropped(static_cast<int>(dropped));
}

void MvUiWndConsole::resizeEvent(QResizeEvent* event) {
  text_->setGeometry(0, 0, event->size().width(), event->size().height());
  QWidget::resizeEvent(event);
}
