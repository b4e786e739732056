/*
 * Paints a label in one text colour and one background colour, each either steady or picked from a
 * pair by a phase of 0 or 1. Starting a blink sets that phase to 0 and restarts the one timer.
 * Each timer event flips the phases of the kinds that are blinking and requests a repaint, and
 * painting then looks the colours up afresh.
 */
#include "interface/colorstaticst.h"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QTimerEvent>

QEvent::Type ColorStaticNotifyEvent::EventType() {
  // The static local registers the type once, so every event and every receiver compares against
  // the same number.
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

MvColorRef ColorStatic::SystemButtonText() { return MvFromQColor(QApplication::palette().color(QPalette::ButtonText)); }

MvColorRef ColorStatic::SystemButtonFace() { return MvFromQColor(QApplication::palette().color(QPalette::Button)); }

// The blink pairs copy the steady colours, so blinking before a pair is set shows no change. This
// relies on each steady colour being declared before its pair.
ColorStatic::ColorStatic(QWidget* parent, int controlId)
    : QLabel(parent),
      textColor_(SystemButtonText()),
      blinkTextColors_{textColor_, textColor_},
      backgroundColor_(SystemButtonFace()),
      blinkBackgroundColors_{backgroundColor_, backgroundColor_},
      controlId_(controlId) {
  setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  setWordWrap(true);
}

ColorStatic::~ColorStatic() {
  if (timer_ != 0) killTimer(timer_);
}

void ColorStatic::SetForeground(MvColorRef colour) {
  // The default is resolved here, so a later palette change does not alter the stored colour.
  textColor_ = colour == kMvDefaultColor ? SystemButtonText() : colour;
  update();
}

void ColorStatic::SetBackground(MvColorRef colour) {
  backgroundColor_ = colour == kMvDefaultColor ? SystemButtonFace() : colour;
  update();
}

void ColorStatic::SetForegroundBlink(MvColorRef phase0, MvColorRef phase1) {
  blinkTextColors_[0] = phase0;
  blinkTextColors_[1] = phase1;
}

void ColorStatic::SetBackgroundBlink(MvColorRef phase0, MvColorRef phase1) {
  blinkBackgroundColors_[0] = phase0;
  blinkBackgroundColors_[1] = phase1;
  update();
}

void ColorStatic::StartBlinking(int& blinking, int& phase, int on, int speed) {
  if (timer_ != 0) {
    killTimer(timer_);
    timer_ = 0;
  }
  blinking = on;
  // BlinkTick tests both phases before notifying, so a stopped kind must rest at 0.
  phase = 0;
  if (on != 1) return;
  switch (speed) {
    case 0: periodMs_ = 2000; break;
    case 1: periodMs_ = 1000; break;
    case 2: periodMs_ = 500; break;
    default: periodMs_ = speed; break;
  }
  timer_ = startTimer(periodMs_);
}

void ColorStatic::BlinkForeground(int on, int speed) { StartBlinking(textBlinking_, textPhase_, on, speed); }

void ColorStatic::BlinkBackground(int on, int speed) { StartBlinking(backgroundBlinking_, backgroundPhase_, on, speed); }

void ColorStatic::SetBlinkNotify(QObject* window, uint32_t message) {
  notifyWindow_ = window;
  notifyMessage_ = message;
}

MvColorRef ColorStatic::PaintedTextColor() const {
  return textBlinking_ == 1 ? blinkTextColors_[textPhase_] : textColor_;
}

MvColorRef ColorStatic::PaintedBackgroundColor() const {
  return backgroundBlinking_ == 1 ? blinkBackgroundColors_[backgroundPhase_] : backgroundColor_;
}

void ColorStatic::BlinkTick() {
  if (textBlinking_ == 1) textPhase_ ^= 1;
  if (backgroundBlinking_ == 1) backgroundPhase_ ^= 1;
  if (textBlinking_ != 1 && backgroundBlinking_ != 1) return;
  update();
  // With only the text blinking at speed 2, the tick at 500 ms reaches phase 1 and posts, the one
  // at 1000 ms returns to 0 and does not.
  if (notifyWindow_ != nullptr && (backgroundPhase_ == 1 || textPhase_ == 1)) {
    // Qt owns and deletes the posted event.
    QCoreApplication::postEvent(notifyWindow_.data(), new ColorStaticNotifyEvent(notifyMessage_, controlId_));
  }
}

void ColorStatic::timerEvent(QTimerEvent* event) {
  if (event->timerId() == timer_ && timer_ != 0) BlinkTick();
  else QLabel::timerEvent(event);
}

void ColorStatic::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), MvToQColor(PaintedBackgroundColor()));
  painter.setPen(MvToQColor(PaintedTextColor()));
  painter.setFont(font());
  painter.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextWordWrap, text());
}
