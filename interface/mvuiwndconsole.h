#pragma once
// A console panel: the coloured log of one service, black background, fixed-pitch face, newest
// text at the bottom. It keeps at most a set number of lines (the oldest go first), so an append
// costs the same at the millionth line as at the first. All of it runs on the UI thread; services
// reach it through Handle().
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string_view>

#include "interface/mvconsolelines.h"
#include "interface/mvuicolor.h"
#include "platform/console_window.h"

class MvConsolePanelHandle;
class MvConsoleView;

class MvUiWndConsole : public QWidget {
 public:
  static constexpr int kTextControlId = 10003;
  // Lines a panel keeps unless told otherwise.
  static constexpr int kDefaultLineLimit = 100000;

  explicit MvUiWndConsole(QWidget* parent = nullptr);
  ~MvUiWndConsole() override;

  // Appends each run of the markup text (UTF-8) in its colour; a null text appends nothing.
  void AppendMarkup(const char* text);
  // Appends one run at the end of the log and keeps the end in view.
  void AppendColored(std::string_view text, MvColorRef colour);
  void ClearLog();

  // Characters the log holds (as shown, each line break one), the end where the next run goes.
  int64_t CharacterCount() const { return lines_.CharacterCount(); }
  // The panel keeps at most this many complete lines (at least 1).
  void SetLineLimit(int lines);
  int LineLimit() const { return lines_.LineLimit(); }
  const MvConsoleLines& Lines() const { return lines_; }
  MvConsoleView* TextControl() const { return text_; }
  // The services' handle of this panel; it fails at once after the panel is gone.
  ConsoleWindowHandle Handle() const;
  // Makes every waiting and later request fail at once (the event loop has ended).
  void CloseHandle();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Appends one decoded run, telling the view what changed.
  void AppendRun(std::string_view text, MvColorRef colour);

  MvConsoleLines lines_;
  MvConsoleView* text_;
  std::shared_ptr<MvConsolePanelHandle> handle_;
};
