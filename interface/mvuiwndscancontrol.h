#pragma once
// The scan control panel: a heading with the time the console came online and five buttons
// (ping, index and IP map services, a maintenance run, searching on or off). A one-second timer
// keeps the labels in line with the services and, while searching is enabled, starts again any of
// the three scanning services that is not running. It holds no service state of its own. The
// maintenance button emits maintenanceRequested once it has started or stopped the run (the panel
// host then shows the maintenance log).
#include <QWidget>
#include <cstdint>
#include <ctime>

class QPushButton;
class ColorStatic;

class MvUiWndScanControl : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kPingButton = 20001;
  static constexpr int kIndexButton = 20003;
  static constexpr int kIpMapButton = 20005;
  static constexpr int kMaintButton = 20006;
  static constexpr int kSearchingButton = 20007;
  static constexpr int kHeadingId = 0xFFFF;
  static constexpr int kTickMs = 1000;

  // size: the panel's size at creation (the heading takes its width and keeps it).
  MvUiWndScanControl(QWidget* parent, QSize size);
  ~MvUiWndScanControl() override;

  QPushButton* Button(int id) const;
  ColorStatic* Heading() const { return heading_; }
  // A command as a button sends it: notification code in the high 16 bits, id in the low 16.
  // Only a click (code 0) of one of the five ids acts.
  void OnCommand(uint32_t command);
  // One tick of the one-second timer.
  void Tick();

 signals:
  void maintenanceRequested();

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  ColorStatic* heading_ = nullptr;
  QPushButton* buttons_[5] = {};
  int timer_ = 0;
};

// The heading's text for a time: the title and "Online at mm.dd.yyyy hh:mmAM"; empty when the
// time cannot be formatted.
QString MvScanHeadingText(std::time_t when);
