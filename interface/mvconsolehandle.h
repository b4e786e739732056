#pragma once
// The console window handle that the services print through, for one console panel.
//
// Thread contract: Print and Clear may be called from any thread. On the panel's (UI) thread they
// run at once. From a worker they are posted to the UI thread and the caller waits until the panel
// has handled them, so the text may live in the caller's own buffer. Close (UI thread: the panel
// is going away or the event loop has ended) makes every waiting and every later request fail at
// once, so a worker is never left blocked on a panel that cannot answer.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/console_window.h"

class MvUiWndConsole;

class MvConsolePanelHandle final : public ConsoleWindow {
 public:
  // Made on the UI thread by the panel it serves.
  explicit MvConsolePanelHandle(MvUiWndConsole* panel);
  bool Print(const char* text) override;
  bool Clear() override;
  void Close();
  bool IsClosed();

 private:
  struct Request {
    const char* text;  // null for a clear
    bool clear;
    enum class State { Pending, Done, Dropped } state = State::Pending;
  };

  bool Deliver(const char* text, bool clear);
  void HandleOnUiThread(const std::shared_ptr<Request>& request);
  static void Apply(MvUiWndConsole* panel, const char* text, bool clear);

  std::mutex mutex_;
  std::condition_variable settled_;
  MvUiWndConsole* panel_;  // null once closed
  const std::thread::id uiThread_;
  std::vector<std::shared_ptr<Request>> pending_;
};
