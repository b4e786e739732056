#pragma once
// The console window handle that the services print through, for one console panel.
//
// Thread contract: Print and Clear may be called from any thread. On the panel's (UI) thread they
// run at once (after the requests still queued). From a worker the request is copied into the
// handle's queue and the caller goes on; it waits only while the queue holds kQueueBytes or more,
// until the UI thread has taken it. The UI thread takes the whole queue in one posted call, so a
// stream of prints costs one hand-over per turn of its event loop, not one each. Requests are
// handled in the order they were queued. Close (UI thread: the panel is going away or the event
// loop has ended) drops the queue and makes every waiting and every later request fail at once, so
// a worker is never left blocked on a panel that cannot answer. ReleaseWaiters does the same from
// any thread (the host's shut-down, also while the process exits with the UI thread gone).
//
// The queue is handed over under the handle's own lock; the event posted to the UI thread carries
// nothing, so no memory of the project passes through the window library's event queue.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/console_window.h"

class MvUiWndConsole;

class MvConsolePanelHandle final : public ConsoleWindow {
 public:
  // Bytes of queued requests beyond which a worker's request waits.
  static constexpr size_t kQueueBytes = 1 << 20;

  // Made on the UI thread by the panel it serves.
  explicit MvConsolePanelHandle(MvUiWndConsole* panel);
  bool Print(const char* text) override;
  bool Clear() override;
  void Close();
  void ReleaseWaiters() override { Close(); }
  bool IsClosed();

 private:
  struct Request {
    std::string text;  // a copy: the sender's buffer may be gone when the request is handled
    bool clear;
  };

  class Receiver;

  bool Deliver(const char* text, bool clear);
  // UI thread: handles every queued request.
  void DrainQueue(MvUiWndConsole* panel);
  static void Apply(MvUiWndConsole* panel, const Request& request);

  std::mutex mutex_;
  std::condition_variable roomInQueue_;
  MvUiWndConsole* panel_;  // null once closed
  Receiver* receiver_;     // a child of the panel, on the UI thread: drains the queue when woken
  const std::thread::id uiThread_;
  std::vector<Request> queue_;
  size_t queuedBytes_ = 0;
  bool drainPosted_ = false;
};
