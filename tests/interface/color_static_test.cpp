// The colour static control: colours, blinking phases and periods, notification.
#include <gtest/gtest.h>

#include "interface/colorstaticst.h"
#include "mvguitest.h"

namespace {

// Checks which colours a ColorStatic paints at rest and while blinking, how its timer is set and
// when it notifies a receiver. Most tests call BlinkTick by hand, so the phases can be followed
// without waiting for the timer; the last one lets the timer do it. Text and background blink in
// separate colours but share one timer.
constexpr MvColorRef kRed = MvRgb(255, 0, 0);
constexpr MvColorRef kGreen = MvRgb(0, 255, 0);
constexpr MvColorRef kBlue = MvRgb(0, 0, 255);
constexpr MvColorRef kYellow = MvRgb(255, 255, 0);

// Reads the application's palette at the time of the call, so mvguitest::App() has to come first.
MvColorRef SystemColor(QPalette::ColorRole role) { return MvFromQColor(QApplication::palette().color(role)); }

// Stands in for the control's receiver: it records the last notification and counts them, and
// passes other events on to QObject.
class NotifyCounter : public QObject {
 public:
  int count = 0;
  uint32_t message = 0;
  int controlId = -1;

 protected:
  bool event(QEvent* e) override {
    if (e->type() != ColorStaticNotifyEvent::EventType()) return QObject::event(e);
    auto* notify = static_cast<ColorStaticNotifyEvent*>(e);
    ++count;
    message = notify->Message();
    controlId = notify->ControlId();
    return true;
  }
};

TEST(ColorStaticTest, StartsInTheSystemButtonColoursAndMinusOneRestoresThem) {
  mvguitest::App();
  ColorStatic control;
  EXPECT_EQ(control.PaintedTextColor(), SystemColor(QPalette::ButtonText));
  EXPECT_EQ(control.PaintedBackgroundColor(), SystemColor(QPalette::Button));
  control.SetForeground(kRed);
  control.SetBackground(kBlue);
  EXPECT_EQ(control.Foreground(), kRed);
  EXPECT_EQ(control.PaintedBackgroundColor(), kBlue);
  control.SetForeground(kMvDefaultColor);
  control.SetBackground(kMvDefaultColor);
  EXPECT_EQ(control.Foreground(), SystemColor(QPalette::ButtonText));
  EXPECT_EQ(control.Background(), SystemColor(QPalette::Button));
  EXPECT_EQ(ColorStatic::VersionNumber(), 10);
  EXPECT_STREQ(ColorStatic::VersionText(), "1.0");
}

TEST(ColorStaticTest, BlinkSpeedsGiveTheirPeriods) {
  mvguitest::App();
  // Speeds 0, 1 and 2 stand for fixed periods; 750 is taken as milliseconds directly.
  const struct {
    int speed;
    int periodMs;
  } cases[] = {{0, 2000}, {1, 1000}, {2, 500}, {750, 750}};
  for (const auto& c : cases) {
    ColorStatic control;
    control.BlinkForeground(1, c.speed);
    EXPECT_NE(control.BlinkTimer(), 0);
    EXPECT_EQ(control.BlinkPeriodMs(), c.periodMs) << c.speed;
  }
}

TEST(ColorStaticTest, TextAlternatesBetweenTheBlinkColours) {
  mvguitest::App();
  ColorStatic control;
  control.SetForeground(kYellow);
  control.SetForegroundBlink(kRed, kGreen);
  control.BlinkForeground(1, 1);
  // The first blink colour shows as soon as blinking starts, before any tick.
  EXPECT_EQ(control.PaintedTextColor(), kRed);
  control.BlinkTick();
  EXPECT_EQ(control.PaintedTextColor(), kGreen);
  control.BlinkTick();
  EXPECT_EQ(control.PaintedTextColor(), kRed);
  control.BlinkForeground(0, 0);
  EXPECT_EQ(control.BlinkTimer(), 0);
  // Stopping brings back the plain colour, not the phase last shown.
  EXPECT_EQ(control.PaintedTextColor(), kYellow);
}

TEST(ColorStaticTest, StoppingOneKindStopsTheTicksOfBoth) {
  mvguitest::App();
  ColorStatic control;
  control.SetBackgroundBlink(kBlue, kYellow);
  control.BlinkBackground(1, 2);
  control.BlinkForeground(1, 2);
  control.BlinkTick();
  EXPECT_EQ(control.PaintedBackgroundColor(), kYellow);
  control.BlinkForeground(0, 0);
  EXPECT_EQ(control.BlinkTimer(), 0);
  // Speed 2 has a period of 500 ms, so a timer still running would have changed the phase within
  // this wait.
  mvguitest::Pump(600);  // no timer: the background keeps its current phase
  EXPECT_EQ(control.PaintedBackgroundColor(), kYellow);
}

TEST(ColorStaticTest, NotifiesOncePerTwoTicksWithOneKindBlinking) {
  mvguitest::App();
  NotifyCounter counter;
  ColorStatic control(nullptr, 0x1234);
  control.SetBlinkNotify(&counter, 0x0401);
  control.BlinkForeground(1, 1);
  // With one kind blinking, two ticks make a full cycle, so four ticks give two notifications.
  for (int i = 0; i < 4; ++i) control.BlinkTick();
  mvguitest::Pump(20);
  EXPECT_EQ(counter.count, 2);
  EXPECT_EQ(counter.message, 0x0401u);
  EXPECT_EQ(counter.controlId, 0x1234);
  // A null receiver turns notification off: two more ticks leave the count at 2.
  control.SetBlinkNotify(nullptr, 0);
  control.BlinkTick();
  control.BlinkTick();
  mvguitest::Pump(20);
  EXPECT_EQ(counter.count, 2);
}

TEST(ColorStaticTest, TheBlinkTimerTicksOnItsOwn) {
  mvguitest::App();
  ColorStatic control;
  control.SetForegroundBlink(kRed, kGreen);
  // A period of 30 ms gives the timer ample time to reach the second colour before the wait runs
  // out.
  control.BlinkForeground(1, 30);
  EXPECT_TRUE(mvguitest::PumpUntil([&] { return control.PaintedTextColor() == kGreen; }, 2000));
}

}  // namespace
