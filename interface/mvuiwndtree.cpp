/*
 * Builds the tree from a constant table, tags each item with its table id under Qt::UserRole, and
 * turns a change of the current item into a panel index by looking that id up in the same table.
 * Item searches the widget and PanelOfItem the table, so the latter works without an instance.
 */
#include "interface/mvuiwndtree.h"

#include <QHeaderView>
#include <QResizeEvent>
#include <QTreeWidget>


namespace {

struct TreeItem {
  int id;
  const char* text;
  int parent;  // 0 = root
  int panel;   // -1 = none
};

// In the order of insertion: the roots, then the children of 2000, then those of 3000.
constexpr TreeItem kTreeItems[] = {
    {2000, "MoravelControl", 0, 7},   {3000, "MoravelMonitor ", 0, -1}, {4000, "MoravelMaintenance", 0, 0},
    {2001, "Pinger", 2000, 1},        {2002, "Indexer", 2000, 3},       {2004, "IP Mapper Maint", 2000, 4},
    {3001, "Search Monitor", 3000, 5}, {3003, "Machine Monitor", 3000, 8},
};

}  // namespace

// A parent's row must precede its children's, as Item(entry.parent) finds only items already in
// the tree and its result is used unchecked. The signal is connected last, so filling the tree
// chooses no panel.
MvUiWndTree::MvUiWndTree(QWidget* parent) : QWidget(parent), tree_(new QTreeWidget(this)) {
  tree_->setObjectName(QString::number(kTreeControlId));
  tree_->setGeometry(0, 0, width(), height());
  tree_->setColumnCount(1);
  tree_->header()->hide();
  tree_->setDragDropMode(QAbstractItemView::NoDragDrop);
  tree_->setSelectionMode(QAbstractItemView::SingleSelection);
  for (const TreeItem& entry : kTreeItems) {
    auto* item = new QTreeWidgetItem(QStringList{QString::fromLatin1(entry.text)});
    item->setData(0, Qt::UserRole, entry.id);
    if (entry.parent == 0) tree_->addTopLevelItem(item);
    else Item(entry.parent)->addChild(item);
  }
  Item(2000)->setExpanded(true);
  Item(3000)->setExpanded(true);
  connect(tree_, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current, QTreeWidgetItem*) { OnSelectionChanged(current); });
}

QTreeWidgetItem* MvUiWndTree::Item(int id) const {
  for (QTreeWidgetItemIterator it(tree_); *it != nullptr; ++it) {
    if ((*it)->data(0, Qt::UserRole).toInt() == id) return *it;
  }
  return nullptr;
}

int MvUiWndTree::PanelOfItem(int id) {
  for (const TreeItem& entry : kTreeItems) {
    if (entry.id == id) return entry.panel;
  }
  return -1;
}

void MvUiWndTree::OnSelectionChanged(QTreeWidgetItem* current) {
  if (current == nullptr) return;
  const int panel = PanelOfItem(current->data(0, Qt::UserRole).toInt());
  // Index 0 is a real panel: item 4000 gives 0 and is emitted, while item 3000 gives -1 and leaves
  // the shown panel as it is.
  if (panel >= 0) emit panelChosen(panel);
}

void MvUiWndTree::resizeEvent(QResizeEvent* event) {
  tree_->setGeometry(0, 0, event->size().width(), event->size().height());
  QWidget::resizeEvent(event);
}
