#include "interface/mvuiwndconsole.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextCursor>

#include "interface/mvconsolehandle.h"
#include "interface/mvconsolemarkup.h"
#include "interface/mvuifonts.h"

MvUiWndConsole::MvUiWndConsole(QWidget* parent)
    : QWidget(parent), text_(new QPlainTextEdit(this)), handle_(std::make_shared<MvConsolePanelHandle>(this)) {
  text_->setObjectName(QString::number(kTextControlId));
  text_->setGeometry(0, 0, width(), height());
  text_->setReadOnly(true);
  text_->setUndoRedoEnabled(false);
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

MvUiWndConsole::~MvUiWndConsole() { handle_->Close(); }

ConsoleWindowHandle MvUiWndConsole::Handle() const { return handle_; }

void MvUiWndConsole::CloseHandle() { handle_->Close(); }

void MvUiWndConsole::AppendMarkup(const char* text) {
  ForEachMarkupRun(text, [this](std::string_view run, MvColorRef colour) { AppendColored(run, colour); });
}

void MvUiWndConsole::AppendColored(std::string_view text, MvColorRef colour) {
  QTextDocument* document = text_->document();
  // The kept count is where the log ends; it can never point past the document's end.
  const int end = std::min<int>(characterCount_, document->characterCount() - 1);
  QTextCursor cursor(document);
  cursor.setPosition(end);
  QTextCharFormat format;
  format.setForeground(MvToQColor(colour));
  format.setFontWeight(QFont::Normal);
  format.setFontUnderline(false);
  // Latin-1 maps every 8-bit character to one document position, "\n" included.
  cursor.insertText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())), format);
  ScrollToEnd();
  characterCount_ = end + static_cast<int32_t>(text.size());
}

void MvUiWndConsole::ScrollToEnd() {
  // One scroll per turn of the event loop, however many runs arrive before it: the end of the log
  // is in view when the panel is painted, and an append never pays for laying out the view.
  if (scrollPending_) return;
  scrollPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        scrollPending_ = false;
        QScrollBar* bar = text_->verticalScrollBar();
        bar->setValue(bar->maximum());
      },
      Qt::QueuedConnection);
}

void MvUiWndConsole::ClearLog() {
  QTextCursor cursor(text_->document());
  cursor.select(QTextCursor::Document);
  cursor.removeSelectedText();
  characterCount_ = 0;
  AppendMarkup("");
}

void MvUiWndConsole::resizeEvent(QResizeEvent* event) {
  text_->setGeometry(0, 0, event->size().width(), event->size().height());
  QWidget::resizeEvent(event);
}
