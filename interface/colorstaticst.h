#pragma once
// ColorStatic: a static text whose text and background colours can be set, and which can make
// either or both alternate between two colours at a chosen speed, telling a window at each
// alternation that leaves a phase at 1. Colours are colour references; -1 means the system's
// button text or button face colour. Used on the UI thread only.
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <cstdint>

#include "interface/mvuicolor.h"

// Posted to the notify window at an alternation: the message id, the control's id and 0.
class ColorStaticNotifyEvent : public QEvent {
 public:
  static QEvent::Type EventType();
  ColorStaticNotifyEvent(uint32_t message, int controlId) : QEvent(EventType()), message_(message), controlId_(controlId) {}
  uint32_t Message() const { return message_; }
  int ControlId() const { return controlId_; }
  int SecondParameter() const { return 0; }

 private:
  uint32_t message_;
  int controlId_;
};

class ColorStatic : public QLabel {
 public:
  static constexpr uint32_t kDefaultNotifyMessage = 0x400;

  explicit ColorStatic(QWidget* parent = nullptr, int controlId = 0);
  ~ColorStatic() override;

  void SetForeground(MvColorRef colour);
  MvColorRef Foreground() const { return textColor_; }
  void SetBackground(MvColorRef colour);
  MvColorRef Background() const { return backgroundColor_; }
  void SetForegroundBlink(MvColorRef phase0, MvColorRef phase1);
  void SetBackgroundBlink(MvColorRef phase0, MvColorRef phase1);
  // on = 1 starts, any other value stops. speed 0, 1, 2: 2000, 1000, 500 ms; any other value is
  // the period in ms. Both kinds share one timer: every call stops it first.
  void BlinkForeground(int on, int speed);
  void BlinkBackground(int on, int speed);
  // A null window turns notification off.
  void SetBlinkNotify(QObject* window, uint32_t message);
  static uint16_t VersionNumber() { return 10; }
  static const char* VersionText() { return "1.0"; }

  int ControlId() const { return controlId_; }
  // The colours the control paints with now (the colour query before painting).
  MvColorRef PaintedTextColor() const;
  MvColorRef PaintedBackgroundColor() const;
  // The blink timer's id (0 = none) and period.
  int BlinkTimer() const { return timer_; }
  int BlinkPeriodMs() const { return periodMs_; }
  // One alternation, as the blink timer makes it.
  void BlinkTick();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  void StartBlinking(int& blinking, int& phase, int on, int speed);
  static MvColorRef SystemButtonText();
  static MvColorRef SystemButtonFace();

  int timer_ = 0;
  int periodMs_ = 0;
  MvColorRef textColor_;
  MvColorRef blinkTextColors_[2];
  int textBlinking_ = 0;
  int textPhase_ = 0;
  MvColorRef backgroundColor_;
  MvColorRef blinkBackgroundColors_[2];
  int backgroundBlinking_ = 0;
  int backgroundPhase_ = 0;
  QPointer<QObject> notifyWindow_;  // a window that goes away stops the notification
  uint32_t notifyMessage_ = kDefaultNotifyMessage;
  int controlId_;
};
