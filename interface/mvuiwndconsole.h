#pragma once
// A console panel: the coloured log of one service, black background, fixed-pitch face, newest
// text at the bottom. All of it runs on the UI thread; services reach it through Handle().
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string_view>

#include "interface/mvuicolor.h"
#include "platform/console_window.h"

class QPlainTextEdit;
class MvConsolePanelHandle;

class MvUiWndConsole : public QWidget {
 public:
  static constexpr int kTextControlId = 10003;

  explicit MvUiWndConsole(QWidget* parent = nullptr);
  ~MvUiWndConsole() override;

  // Appends each run of the markup text in its colour; a null text appends nothing.
  void AppendMarkup(const char* text);
  // Appends one run at the end of the log (the kept character count) and keeps the end in view.
  void AppendColored(std::string_view text, MvColorRef colour);
  void ClearLog();

  int32_t CharacterCount() const { return characterCount_; }
  QPlainTextEdit* TextControl() const { return text_; }
  // The services' handle of this panel; it fails at once after the panel is gone.
  ConsoleWindowHandle Handle() const;
  // Makes every waiting and later request fail at once (the event loop has ended).
  void CloseHandle();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ScrollToEnd();

  QPlainTextEdit* text_;
  int32_t characterCount_ = 0;
  bool scrollPending_ = false;
  std::shared_ptr<MvConsolePanelHandle> handle_;
};
