/*
 * Holds back the end of the application while the maintenance service runs. A close of the frame
 * and RequestQuit() make the same check; during a run, WaitForTheRun() selects the maintenance
 * item, prints a notice and starts a timer that polls until the run is over and then quits the
 * event loop.
 */
#include "interface/mvshutdownguard.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QTimer>
#include <QTreeWidget>

#include "apps/mvservicehost.h"
#include "interface/mvuiwndframe.h"
#include "interface/mvuiwndtree.h"
#include "interface/mvuiwndview.h"

namespace {
constexpr int kMaintenanceItem = 4000;  // the tree item of the maintenance panel
constexpr int kMaintenancePanel = 0;
}  // namespace

MvShutdownGuard::MvShutdownGuard(MvUiWndFrame* frame) : QObject(frame), frame_(frame) {
  frame_->installEventFilter(this);
}

bool MvShutdownGuard::MaintenanceRunning() {
  MvService* maint = MvHost().Service(SID_MAINT);
  // A host without a maintenance service counts as not running, so nothing delays the quit.
  return maint != nullptr && maint->IsRunning();
}

bool MvShutdownGuard::eventFilter(QObject* watched, QEvent* event) {
  if (watched == frame_ && event->type() == QEvent::Close && MaintenanceRunning()) {
    event->ignore();  // the window stays
    WaitForTheRun();
    // Returning true keeps the ignored close event from reaching the frame's own handler.
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void MvShutdownGuard::RequestQuit() {
  if (MaintenanceRunning()) {
    WaitForTheRun();
    return;
  }
  QCoreApplication::quit();
}

void MvShutdownGuard::WaitForTheRun() {
  // Repeated requests during one run neither print the notice again nor start a second timer.
  if (waiting_) return;
  waiting_ = true;
  if (MvUiWndTree* tree = frame_->TreePane()) tree->TreeControl()->setCurrentItem(tree->Item(kMaintenanceItem));
  if (MvUiWndView* view = frame_->ViewPane()) {
    if (ConsoleWindowHandle panel = view->ConsolePanel(kMaintenancePanel))
      (void)panel->Print("&R&*&0& Shut-down waits for the maintenance run to finish\n");
  }
  poll_ = new QTimer(this);
  connect(poll_, &QTimer::timeout, this, [this] { QuitWhenTheRunHasEnded(); });
  poll_->start(kRunPollMs);
}

void MvShutdownGuard::QuitWhenTheRunHasEnded() {
  if (MaintenanceRunning()) return;
  poll_->stop();
  QCoreApplication::quit();
}
