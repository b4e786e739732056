#pragma once
// The navigation tree (left pane): eight items; selecting one that has a panel emits panelChosen
// with the panel's index (the frame connects it to the panel host).
#include <QWidget>

class QTreeWidget;
class QTreeWidgetItem;

class MvUiWndTree : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kTreeControlId = 10002;

  explicit MvUiWndTree(QWidget* parent = nullptr);

  QTreeWidget* TreeControl() const { return tree_; }
  // The item that carries the id, or null.
  QTreeWidgetItem* Item(int id) const;
  // The panel index an item id shows, or -1 for an id without a panel (3000 and unknown ids).
  static int PanelOfItem(int id);

 signals:
  void panelChosen(int panel);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void OnSelectionChanged(QTreeWidgetItem* current);

  QTreeWidget* tree_;
};
