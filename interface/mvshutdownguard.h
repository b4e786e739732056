#pragma once
// Ends the console only when it can end at once. Closing the window, Ctrl+C and SIGTERM all ask
// here: with no maintenance run in progress the event loop quits (the panels go, the host stops,
// the process exits); during a run the window stays open, the maintenance panel says that the
// shut-down waits for the run, and the event loop quits as soon as the run has ended. So the
// process never lives on without its window.
//
// Thread contract: UI thread only.
#include <QObject>

class MvUiWndFrame;
class QTimer;

class MvShutdownGuard : public QObject {
 public:
  static constexpr int kRunPollMs = 100;

  // Watches the frame's close requests; the frame must outlive the guard's use.
  explicit MvShutdownGuard(MvUiWndFrame* frame);
  // Ctrl+C, SIGTERM, or a close of the window.
  void RequestQuit();
  bool QuitPending() const { return waiting_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static bool MaintenanceRunning();
  void WaitForTheRun();
  void QuitWhenTheRunHasEnded();

  MvUiWndFrame* frame_;
  QTimer* poll_ = nullptr;
  bool waiting_ = false;
};
