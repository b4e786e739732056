#pragma once
// The top-level window "MoravelSearch 3.5": a splitter with the navigation tree on the left
// (150 px) and the panel host on the right. Building it starts the service host once every panel
// exists; tearing it down releases the panels and stops the host. The tree's choice of panel goes
// to the panel host through a signal; no part of the window reaches for the frame.
#include <QMainWindow>

class QSplitter;
class MvUiWndTree;
class MvUiWndView;

class MvUiWndFrame : public QMainWindow {
 public:
  static constexpr int kTreeWidth = 150;
  static constexpr int kSplitterBorder = 2;
  static constexpr int kSplitterBar = 7;
  static constexpr int kSplitterId = 0xE900;

  MvUiWndFrame();
  ~MvUiWndFrame() override;

  MvUiWndTree* TreePane() const { return tree_; }
  MvUiWndView* ViewPane() const { return view_; }
  QSplitter* Splitter() const { return splitter_; }

 private:
  QSplitter* splitter_ = nullptr;
  MvUiWndTree* tree_ = nullptr;
  MvUiWndView* view_ = nullptr;
};
