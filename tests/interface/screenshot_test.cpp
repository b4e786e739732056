// Pixels of the window as drawn offscreen: a console line's coloured runs on black, and the scan
// control panel's heading and buttons. With MV_SCREENSHOT=<file.png> the window is also saved.
#include <QImage>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "interface/colorstaticst.h"
#include "interface/mvuiwndscancontrol.h"
#include "interface/mvuiwndtree.h"
#include "mvguitest.h"

namespace {

class ScreenshotTest : public mvguitest::WindowTest {
 protected:
  void Select(int id) { frame->TreePane()->TreeControl()->setCurrentItem(frame->TreePane()->Item(id)); }
};

bool IsBlack(QRgb p) { return qRed(p) < 8 && qGreen(p) < 8 && qBlue(p) < 8; }
int Brightness(QRgb p) { return qRed(p) + qGreen(p) + qBlue(p); }

// Groups of text columns in the rows [top, bottom), split where at least minGap black columns
// lie between them; each group gives its brightest pixel (a fully covered glyph pixel).
std::vector<QRgb> BrightestPerGroup(const QImage& image, int top, int bottom, int minGap) {
  std::vector<QRgb> groups;
  int gap = minGap;
  for (int x = 0; x < image.width(); ++x) {
    QRgb brightest = qRgb(0, 0, 0);
    for (int y = top; y < bottom; ++y) {
      const QRgb p = image.pixel(x, y);
      if (Brightness(p) > Brightness(brightest)) brightest = p;
    }
    if (IsBlack(brightest)) {
      ++gap;
      continue;
    }
    if (gap >= minGap) groups.push_back(brightest);
    else if (Brightness(brightest) > Brightness(groups.back())) groups.back() = brightest;
    gap = 0;
  }
  return groups;
}

void ExpectColor(QRgb actual, QRgb expected, const char* what) {
  EXPECT_NEAR(qRed(actual), qRed(expected), 12) << what;
  EXPECT_NEAR(qGreen(actual), qGreen(expected), 12) << what;
  EXPECT_NEAR(qBlue(actual), qBlue(expected), 12) << what;
}

TEST_F(ScreenshotTest, ConsoleLineShowsItsRunsInTheirColoursOnBlack) {
  OpenWindow();
  Select(2001);
  MvUiWndConsole& console = *View().Console(1);
  console.Handle()->Print("&R&HHHH&0&      &g&HHHH&0&      &b&HHHH&0&      HHHH\n");
  mvguitest::Pump(50);
  const QImage image = console.grab().toImage();
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(IsBlack(image.pixel(image.width() - 20, image.height() - 20)));
  EXPECT_TRUE(IsBlack(image.pixel(image.width() / 2, image.height() / 2)));

  // The band of the first line: from the first row with text to the first black row after it.
  int top = -1;
  int bottom = -1;
  for (int y = 0; y < image.height() && bottom < 0; ++y) {
    bool text = false;
    for (int x = 0; x < image.width() && !text; ++x) text = !IsBlack(image.pixel(x, y));
    if (text && top < 0) top = y;
    if (!text && top >= 0) bottom = y;
  }
  ASSERT_GE(top, 0);
  ASSERT_GT(bottom, top);
  const std::vector<QRgb> runs = BrightestPerGroup(image, top, bottom, 20);
  ASSERT_EQ(runs.size(), 4u);
  ExpectColor(runs[0], qRgb(255, 0, 0), "red run");
  ExpectColor(runs[1], qRgb(128, 128, 128), "grey run");
  ExpectColor(runs[2], qRgb(0, 128, 255), "light blue run");
  ExpectColor(runs[3], qRgb(255, 255, 255), "white run");
}

TEST_F(ScreenshotTest, ScanPanelShowsTheHeadingAndTheButtonsInPlace) {
  OpenWindow();
  MvUiWndScanControl& panel = *View().ScanControl();
  const QImage image = panel.grab().toImage();
  const QRgb headingBack = QApplication::palette().color(QPalette::ToolTipBase).rgb();
  const QRgb headingText = QApplication::palette().color(QPalette::ToolTipText).rgb();
  const QRgb panelBack = image.pixel(image.width() - 5, image.height() - 5);
  ExpectColor(image.pixel(1, 1), headingBack, "heading background, left");
  ExpectColor(image.pixel(std::min(panel.Heading()->width(), image.width()) - 2, 28), headingBack, "heading background, right");
  EXPECT_EQ(image.pixel(2, 31), panelBack);  // below the heading
  // The heading's text is drawn in the tooltip text colour, centred: nothing at its far left.
  bool textFound = false;
  for (int x = 0; x < image.width() && !textFound; ++x) {
    for (int y = 0; y < 30 && !textFound; ++y) textFound = image.pixel(x, y) == headingText;
  }
  EXPECT_TRUE(textFound);
  // Each button covers its rectangle: its face differs from the panel somewhere inside, and the
  // panel shows left and right of it.
  for (int id : {20001, 20003, 20005, 20006, 20007}) {
    const QRect r = panel.Button(id)->geometry();
    bool drawn = false;
    for (int x = r.left(); x <= r.right() && !drawn; ++x) {
      for (int y = r.top(); y <= r.bottom() && !drawn; ++y) drawn = image.pixel(x, y) != panelBack;
    }
    EXPECT_TRUE(drawn) << id;
    EXPECT_EQ(image.pixel(r.left() - 3, r.center().y()), panelBack) << id;
    EXPECT_EQ(image.pixel(r.right() + 3, r.center().y()), panelBack) << id;
  }
}

TEST_F(ScreenshotTest, SavesTheWindowWhenAsked) {
  const char* path = std::getenv("MV_SCREENSHOT");
  if (path == nullptr) GTEST_SKIP() << "set MV_SCREENSHOT=<file.png> to save the window";
  OpenWindow();
  frame->resize(900, 420);
  Select(2001);
  ConsoleWindowHandle ping = View().ConsolePanel(1);
  // What the ping service prints in its second cycle.
  ping->Print("&R&-----&0& Beginning Cycle 2 &R&-----\n");
  ping->Print("10.0.4.11&b&:&0& WORKSTATION7 is &0&Online\n");
  ping->Print("10.0.4.12&b&:&0& FILESERVER is &0&&g&Offline\n");
  ping->Print("10.0.4.15&b&:&0& MEDIABOX is &0&Online\n");
  ping->Print("&R&-----&0& Completed Cycle &R&-----\n\n");
  mvguitest::Pump(100);
  ASSERT_TRUE(frame->grab().save(QString::fromLocal8Bit(path)));
}

}  // namespace
