#pragma once
// The machine monitor list: one row per record of the machine map (address, machine name, DNS
// name, scan flag, online state), filled afresh each time the panel is shown. Keys on the list:
// F5 looks the selected machine's name up again, F6 clears it, F9 stops the search monitor.
#include <QWidget>

class QTreeWidget;

class MvUiWndMachines : public QWidget {
 public:
  static constexpr int kListControlId = 10003;

  explicit MvUiWndMachines(QWidget* parent = nullptr);

  void RefreshMachines();
  QTreeWidget* ListControl() const { return list_; }
  // A key pressed on the list (a Qt key code). True when the list acted on it; every other key
  // goes on to the list's own handling.
  bool OnKeyDown(int key);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The row number of the first selected row, or -1.
  int SelectedRow() const;
  void LookUpName(int row);
  void ClearName(int row);

  QTreeWidget* list_;
};
