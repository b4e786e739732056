#pragma once
// The machine monitor list: one row per record of the machine map (address, machine name, DNS
// name, scan flag, online state), filled afresh each time the panel is shown. Keys on the list:
// F5 looks the selected machine's name up again, F6 clears it, F9 stops the search monitor.
//
// F5's probe (echoes, then a NetBIOS query: seconds when the machine is silent) runs on a thread of
// its own, one per machine at a time, so the window stays responsive; the row's status says
// kLookingUpText meanwhile, and the answer is stored and shown on the window's thread when it
// comes. The list waits for running look-ups when it goes.
#include <QWidget>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class QTreeWidget;
class QTreeWidgetItem;

class MvUiWndMachines : public QWidget {
 public:
  static constexpr int kListControlId = 10003;

  static constexpr const char* kLookingUpText = "Looking up...";

  explicit MvUiWndMachines(QWidget* parent = nullptr);
  ~MvUiWndMachines() override;

  void RefreshMachines();
  QTreeWidget* ListControl() const { return list_; }
  // A key pressed on the list (a Qt key code). True when the list acted on it; every other key
  // goes on to the list's own handling.
  bool OnKeyDown(int key);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // The look-ups' answers, posted by their threads.
  void customEvent(QEvent* event) override;

 private:
  // The row number of the first selected row, or -1.
  int SelectedRow() const;
  void LookUpName(int row);
  // On the window's thread, with the look-up's answer: an empty name when none came.
  void FinishLookUp(uint32_t index, const std::string& name);
  void ClearName(int row);
  // The row that shows record index, or null (the list was refilled without it).
  QTreeWidgetItem* RowOf(uint32_t index) const;
  void ShowLookingUp(QTreeWidgetItem* row);

  QTreeWidget* list_;
  std::map<uint32_t, std::thread> lookUps_;  // running look-ups by record index (window's thread)
  // Answers not yet taken by the window's thread: record index and name (empty: none came). The
  // answers go through this queue, not through the posted event, so that every hand-over is the
  // project's own lock.
  std::mutex answersMutex_;
  std::vector<std::pair<uint32_t, std::string>> answers_;
};
