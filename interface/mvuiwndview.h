#pragma once
// The panel host (right pane): owns the six console panels, the scan control panel and the
// machine list, shows one of them at a time, and gives the services their console panels.
//
// Panel index: 0-5 console panels (2 belongs to no service and is never shown from the tree),
// 6 none (hides every panel), 7 scan control panel, 8 machine list.
#include <QWidget>
#include <cstdint>
#include <mutex>

#include "apps/mvpanelhost.h"

class MvUiWndConsole;
class MvUiWndScanControl;
class MvUiWndMachines;

class MvUiWndView : public QWidget, public MvConsolePanelHost {
 public:
  static constexpr int kMaintenancePanel = 0;
  static constexpr int kScanControlPanel = 7;
  static constexpr int kMachinesPanel = 8;
  // Where the panel host starts in the frame: splitter border 2 + tree 150 + bar 7.
  static constexpr int kPanelHostX = 159;

  // initialSize: the size the panels are created with (the pane's size at creation).
  MvUiWndView(QWidget* parent, QSize initialSize);
  ~MvUiWndView() override;

  void ShowPanel(int index);
  // The handle of console panel n for the service the host starts; null for n out of range.
  // Called on the UI thread (and possibly by the maintenance worker); it is locked.
  ConsoleWindowHandle ConsolePanel(int n) override;

  uint32_t ConsolePanelCount() const { return consoleCount_; }
  MvUiWndConsole* Console(int n) const;
  MvUiWndScanControl* ScanControl() const { return scanControl_; }
  MvUiWndMachines* Machines() const { return machines_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Unregisters from the host, destroys the console panels and the scan panel, stops the host.
  void Release();

  std::mutex panelsMutex_;
  MvUiWndConsole* consoles_[kConsolePanelCount] = {};
  MvUiWndScanControl* scanControl_ = nullptr;
  MvUiWndMachines* machines_ = nullptr;
  uint32_t consoleCount_ = 0;
};
