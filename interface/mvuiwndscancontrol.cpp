/*
 * Handles clicks and timer ticks separately: a click on one of the fixed buttons passes its id to
 * OnCommand, which calls the service host, while Tick asks the host for its states and rewrites
 * the labels from them. A click changes no label itself; the new wording comes with the next tick
 * that brings states. The button table and buttons_ share one index, which is how an id finds its
 * button.
 */
#include "interface/mvuiwndscancontrol.h"

#include <QApplication>
#include <QPushButton>
#include <QTimerEvent>
#include <ctime>

#include "apps/mvscancontrol.h"
#include "apps/mvservicehost.h"
#include "interface/colorstaticst.h"
#include "interface/mvuifonts.h"

namespace {

// Row i of the table describes buttons_[i], so that array needs an entry for every row.
struct ButtonLayout {
  int id;
  QRect rect;  // left, top, width, height
  const char* label;
};

// Tops 30 apart from 35, 195 wide, 25 high.
const ButtonLayout kButtons[] = {
    {MvUiWndScanControl::kPingButton, QRect(5, 35, 195, 25), "Start Ping Service"},
    {MvUiWndScanControl::kIndexButton, QRect(5, 65, 195, 25), "Start Index Service"},
    {MvUiWndScanControl::kIpMapButton, QRect(5, 95, 195, 25), "Start IP Map Maint Service"},
    {MvUiWndScanControl::kMaintButton, QRect(5, 125, 195, 25), "Perform Maintenance"},
    {MvUiWndScanControl::kSearchingButton, QRect(5, 155, 195, 25), "Disable Searching"},
};

constexpr int kHeadingHeight = 30;

}  // namespace

// Empty covers two failures: a time localtime_r cannot convert, and a text that does not fit,
// where strftime returns 0 and leaves the buffer's contents unspecified. Hence the reset of the
// first byte.
QString MvScanHeadingText(std::time_t when) {
  char text[128] = "";
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr ||
      std::strftime(text, sizeof text, "MoravelSearch 3.5 System Console\nOnline at %m.%d.%Y %I:%M%p", &local) == 0) {
    text[0] = '\0';
  }
  return QString::fromLatin1(text);
}

MvUiWndScanControl::MvUiWndScanControl(QWidget* parent, QSize size) : QWidget(parent) {
  resize(size);
  timer_ = startTimer(kTickMs);
  const QFont font = MvPanelFont();

  heading_ = new ColorStatic(this, kHeadingId);
  heading_->setText(QStringLiteral("MoravelSearch 3.5 System Console"));
  heading_->setGeometry(0, 0, size.width(), kHeadingHeight);
  heading_->setFont(font);
  for (size_t i = 0; i < std::size(kButtons); ++i) {
    auto* button = new QPushButton(QString::fromLatin1(kButtons[i].label), this);
    button->setObjectName(QString::number(kButtons[i].id));
    button->setGeometry(kButtons[i].rect);
    button->setFont(font);
    const uint32_t id = static_cast<uint32_t>(kButtons[i].id);
    // The id is captured by value, since the loop's variables are gone by the time of a click.
    connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
    buttons_[i] = button;
  }
  const QPalette& palette = QApplication::palette();
  heading_->SetForeground(MvFromQColor(palette.color(QPalette::ToolTipText)));
  heading_->SetBackground(MvFromQColor(palette.color(QPalette::ToolTipBase)));
  heading_->setText(MvScanHeadingText(std::time(nullptr)));
}

MvUiWndScanControl::~MvUiWndScanControl() {
  if (timer_ != 0) killTimer(timer_);
}

QPushButton* MvUiWndScanControl::Button(int id) const {
  for (size_t i = 0; i < std::size(kButtons); ++i) {
    if (kButtons[i].id == id) return buttons_[i];
  }
  return nullptr;
}

// The whole 32-bit value is compared, so a code in the high bits matches no case: code 1 with id
// 20001 is 65536 + 20001 = 85537 and falls to default.
void MvUiWndScanControl::OnCommand(uint32_t command) {
  switch (command) {
    case kPingButton: MvToggleService(MvHost(), SID_PING); break;
    case kIndexButton: MvToggleService(MvHost(), SID_INDEX); break;
    case kIpMapButton: MvToggleService(MvHost(), SID_IPMAP); break;
    case kMaintButton:
      // The host is called before the signal goes out, so a directly connected receiver runs after
      // that call.
      MvStartMaintenance(MvHost());
      emit maintenanceRequested();
      break;
    case kSearchingButton:
      MvSetSearching(MvHost(), !MvSearchingEnabled(MvHost()));
      break;
    default: break;
  }
}

// Without states the labels keep their last text. Button's result is used unchecked because these
// four ids are in the table; the maintenance label stays as built.
void MvUiWndScanControl::Tick() {
  const std::optional<MvScanStates> states = MvScanControlTick(MvHost());
  if (!states) return;
  Button(kPingButton)->setText(states->ping ? QStringLiteral("Stop Ping Service") : QStringLiteral("Start Ping Service"));
  Button(kIndexButton)->setText(states->index ? QStringLiteral("Stop Indexing Service") : QStringLiteral("Start Indexing Service"));
  Button(kIpMapButton)->setText(states->ipMap ? QStringLiteral("Stop IP Mapping Maint Service")
                                              : QStringLiteral("Start IP Mapping Maint Service"));
  Button(kSearchingButton)->setText(states->searching ? QStringLiteral("Disable Searching") : QStringLiteral("Enable Searching"));
}

void MvUiWndScanControl::timerEvent(QTimerEvent* event) {
  if (event->timerId() == timer_) Tick();
  else QWidget::timerEvent(event);
}
