/*
 * Creates its panels up front as child widgets and switches between them by visibility alone, so a
 * hidden console still exists for the service that uses it. consoleCount_ is the gate to the
 * console array: it is set once the pointers are filled and zeroed before they are deleted, both
 * under panelsMutex_, the lock ConsolePanel takes.
 */
#include "interface/mvuiwndview.h"

#include <QResizeEvent>

#include "apps/mvservicehost.h"
#include "interface/mvuiwndconsole.h"
#include "interface/mvuiwndmachines.h"
#include "interface/mvuiwndscancontrol.h"

MvUiWndView::MvUiWndView(QWidget* parent, QSize initialSize) : QWidget(parent) {
  resize(initialSize);
  const QRect panelRect(0, 0, initialSize.width(), initialSize.height());
  auto place = [&](QWidget* panel) {
    panel->setGeometry(panelRect);
    // Hidden explicitly, since Qt otherwise shows a child along with its parent.
    panel->setVisible(false);
  };
  for (auto*& console : consoles_) {
    console = new MvUiWndConsole(this);
    place(console);
  }
  scanControl_ = new MvUiWndScanControl(this, panelRect.size());
  connect(scanControl_, &MvUiWndScanControl::maintenanceRequested, this, [this] { ShowPanel(kMaintenancePanel); });
  place(scanControl_);
  machines_ = new MvUiWndMachines(this);
  place(machines_);
  {
    std::lock_guard<std::mutex> lock(panelsMutex_);
    consoleCount_ = kConsolePanelCount;
  }
  scanControl_->setVisible(true);
}

MvUiWndView::~MvUiWndView() { Release(); }

// The machine list is not deleted here: as a child widget it goes in QWidget's destructor, after
// the host's stop.
void MvUiWndView::Release() {
  // The host asks for no panel from here on; then the panels go, which releases every worker
  // waiting on one of them, so the host's stop can join the workers without waiting on this thread.
  MvHost().SetPanelHost(nullptr);
  if (consoleCount_ != 0) {
    {
      std::lock_guard<std::mutex> lock(panelsMutex_);
      consoleCount_ = 0;
    }
    for (auto*& console : consoles_) {
      delete console;
      console = nullptr;
    }
  }
  if (scanControl_ != nullptr) {
    delete scanControl_;
    scanControl_ = nullptr;
  }
  MvHost().Stop();
}

// Each panel is compared with the index on its own, so an index that matches none, such as 6,
// hides them all. The machine list is refilled before it appears, even if it was already showing.
void MvUiWndView::ShowPanel(int index) {
  for (uint32_t k = 0; k < consoleCount_; ++k) consoles_[k]->setVisible(static_cast<int>(k) == index);
  if (scanControl_ != nullptr) scanControl_->setVisible(index == kScanControlPanel);
  if (machines_ != nullptr) {
    if (index == kMachinesPanel) {
      machines_->RefreshMachines();
      machines_->setVisible(true);
    } else {
      machines_->setVisible(false);
    }
  }
}

ConsoleWindowHandle MvUiWndView::ConsolePanel(int n) {
  std::lock_guard<std::mutex> lock(panelsMutex_);
  Q_ASSERT(n >= 0 && static_cast<uint32_t>(n) < consoleCount_);
  // Q_ASSERT compiles to nothing in release builds, so the range is tested again.
  if (n < 0 || static_cast<uint32_t>(n) >= consoleCount_) return nullptr;
  return consoles_[n]->Handle();
}

// Takes no lock, so it belongs on the thread that creates and releases the panels.
MvUiWndConsole* MvUiWndView::Console(int n) const {
  if (n < 0 || static_cast<uint32_t>(n) >= consoleCount_) return nullptr;
  return consoles_[n];
}

void MvUiWndView::resizeEvent(QResizeEvent* event) {
  // Every panel, hidden or not, takes the size of the right-hand column.
  const QRect rect(0, 0, event->size().width(), event->size().height());
  for (uint32_t k = 0; k < consoleCount_; ++k) consoles_[k]->setGeometry(rect);
  if (scanControl_ != nullptr) scanControl_->setGeometry(rect);
  if (machines_ != nullptr) machines_->setGeometry(rect);
  QWidget::resizeEvent(event);
}
