#include "interface/mvuiwndframe.h"

#include <QSplitter>

#include "apps/mvservicehost.h"
#include "interface/mvuiwndtree.h"
#include "interface/mvuiwndview.h"

namespace {
// The window's size when the platform gives none of its own.
constexpr int kDefaultWidth = 1000;
constexpr int kDefaultHeight = 680;
}  // namespace

MvUiWndFrame::MvUiWndFrame() {
  setWindowTitle(QStringLiteral("MoravelSearch 3.5"));
  resize(kDefaultWidth, kDefaultHeight);
  const int w = width();
  const int h = height();

  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setObjectName(QString::number(kSplitterId));
  splitter_->setContentsMargins(kSplitterBorder, kSplitterBorder, kSplitterBorder, kSplitterBorder);
  splitter_->setHandleWidth(kSplitterBar);
  splitter_->setChildrenCollapsible(false);
  tree_ = new MvUiWndTree(splitter_);
  view_ = new MvUiWndView(splitter_, QSize(w - kTreeWidth, h));
  connect(tree_, &MvUiWndTree::panelChosen, view_, &MvUiWndView::ShowPanel);
  splitter_->addWidget(tree_);
  splitter_->addWidget(view_);
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({kTreeWidth, w - kTreeWidth});
  // The bar stays where it starts, so the panel host always begins at x = 2 + 150 + 7 = 159.
  splitter_->handle(1)->setEnabled(false);
  setCentralWidget(splitter_);

  MvHost().SetPanelHost(view_);
  MvHost().Start();
}

MvUiWndFrame::~MvUiWndFrame() {
  // The panes go first (the panel host releases its panels and stops the host), then the frame
  // stops the host once more, which only resets it.
  delete splitter_;
  splitter_ = nullptr;
  tree_ = nullptr;
  view_ = nullptr;
  MvHost().Stop();
}
