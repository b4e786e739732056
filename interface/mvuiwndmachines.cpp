#include "interface/mvuiwndmachines.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QTreeWidget>

#include "apps/mvservicehost.h"
#include "interface/mvuitext.h"
#include "netutils/mvnupinger/mvnupinger.h"
#include "platform/text.h"

namespace {

struct Column {
  const char* header;
  int width;
};

constexpr Column kColumns[] = {
    {"IP Address", 100}, {"Machine Name", 300}, {"Domain Name", 200}, {"Scan Flags", 75}, {"Status", 75},
};

enum : int { kColAddress = 0, kColMachineName = 1, kColHostName = 2, kColScanFlags = 3, kColStatus = 4 };
// Where a row whose look-up runs keeps the status it showed before.
constexpr int kStatusBeforeRole = Qt::UserRole + 1;
// Posted by a look-up's thread once its answer is queued.
const QEvent::Type kAnswerEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// A field of a mapped record as text, never reading past the field.
template <size_t N>
QString FieldText(const char (&field)[N]) {
  return MvTextFromBytes(std::string_view(field, mvplat::FieldLength(field, N)), MvLineBreaks::kShow);
}

}  // namespace

MvUiWndMachines::MvUiWndMachines(QWidget* parent) : QWidget(parent), list_(new QTreeWidget(this)) {
  list_->setObjectName(QString::number(kListControlId));
  list_->setGeometry(0, 0, width(), height());
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setSortingEnabled(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->header()->setSectionsClickable(false);
  list_->header()->setStretchLastSection(false);
  QStringList headers;
  for (const Column& column : kColumns) headers << QString::fromLatin1(column.header);
  list_->setHeaderLabels(headers);
  for (int c = 0; c < static_cast<int>(std::size(kColumns)); ++c) list_->setColumnWidth(c, kColumns[c].width);
  list_->installEventFilter(this);
}

MvUiWndMachines::~MvUiWndMachines() {
  // A probe ends within its time limits (at once once shut-down has begun); its answer, queued for
  // this object, goes with it.
  for (auto& [index, worker] : lookUps_) worker.join();
}

void MvUiWndMachines::RefreshMachines() {
  list_->clear();
  MvServiceHost& host = MvHost();
  // The count is asked again before every row.
  for (uint32_t i = 0; i < host.GetMachineMapCount(); ++i) {
    const MachineMapRecord* record = host.GetMachineMapRecord(i);
    if (record == nullptr) continue;  // passed over (its check failed) or lost to a shrunk file
    char name[sizeof record->MachineName];
    host.CopyMachineName(*record, name);
    auto* row = new QTreeWidgetItem;
    row->setText(kColAddress, FieldText(record->IpAddress));
    // The row keeps the record's position; the key handlers fetch the mapped record through it.
    row->setData(kColAddress, Qt::UserRole, static_cast<qulonglong>(i));
    row->setText(kColMachineName, FieldText(name));
    row->setText(kColHostName, FieldText(record->HostName));
    row->setText(kColScanFlags, record->ScanFlag == StoredScanFlag(MvScanFlag::kShares) ? QStringLiteral("Normal")
                                                                                       : QStringLiteral("Exception"));
    row->setText(kColStatus, record->Online != 0 ? QStringLiteral("Online") : QStringLiteral("Offline"));
    if (lookUps_.count(i) != 0) ShowLookingUp(row);
    list_->addTopLevelItem(row);
  }
}

int MvUiWndMachines::SelectedRow() const {
  for (int row = 0; row < list_->topLevelItemCount(); ++row) {
    if (list_->topLevelItem(row)->isSelected()) return row;
  }
  return -1;
}

bool MvUiWndMachines::OnKeyDown(int key) {
  switch (key) {
    case Qt::Key_F5: LookUpName(SelectedRow()); return true;
    case Qt::Key_F6: ClearName(SelectedRow()); return true;
    case Qt::Key_F9: MvHost().StopService(SID_SEARCH_MONITOR); return true;
    default: return false;
  }
}

QTreeWidgetItem* MvUiWndMachines::RowOf(uint32_t index) const {
  for (int row = 0; row < list_->topLevelItemCount(); ++row) {
    QTreeWidgetItem* item = list_->topLevelItem(row);
    if (item->data(kColAddress, Qt::UserRole).toULongLong() == index) return item;
  }
  return nullptr;
}

void MvUiWndMachines::ShowLookingUp(QTreeWidgetItem* row) {
  row->setData(kColStatus, kStatusBeforeRole, row->text(kColStatus));
  row->setText(kColStatus, QString::fromLatin1(kLookingUpText));
}

void MvUiWndMachines::LookUpName(int row) {
  if (row < 0) return;
  QTreeWidgetItem* item = list_->topLevelItem(row);
  const auto index = static_cast<uint32_t>(item->data(kColAddress, Qt::UserRole).toULongLong());
  const MachineMapRecord* record = MvHost().GetMachineMapRecord(index);
  if (record == nullptr || lookUps_.count(index) != 0) return;  // one look-up per machine at a time
  char address[sizeof record->IpAddress];
  mvplat::CopyField(address, sizeof address, record->IpAddress, sizeof record->IpAddress);
  ShowLookingUp(item);
  lookUps_.emplace(index, std::thread([this, index, target = std::string(address)] {
    MvNuPinger probe;
    char name[sizeof MachineMapRecord::MachineName] = {};
    if (!probe.EchoByAddress(target.c_str()) || !probe.NetBiosName(name, sizeof name, target.c_str())) name[0] = '\0';
    {
      std::lock_guard<std::mutex> lock(answersMutex_);
      answers_.emplace_back(index, name);
    }
    // If the list goes first, it has waited for this thread, and Qt drops the event with it.
    QCoreApplication::postEvent(this, new QEvent(kAnswerEvent));
  }));
}

// The event is not even looked at: it is the only custom event the list gets, and it was made by
// another thread.
void MvUiWndMachines::customEvent(QEvent*) {
  std::vector<std::pair<uint32_t, std::string>> answers;
  {
    std::lock_guard<std::mutex> lock(answersMutex_);
    answers.swap(answers_);
  }
  for (const auto& [index, name] : answers) FinishLookUp(index, name);
}

void MvUiWndMachines::FinishLookUp(uint32_t index, const std::string& name) {
  if (auto running = lookUps_.find(index); running != lookUps_.end()) {
    running->second.join();  // it has nothing left to do but end
    lookUps_.erase(running);
  }
  QTreeWidgetItem* item = RowOf(index);
  if (item != nullptr) item->setText(kColStatus, item->data(kColStatus, kStatusBeforeRole).toString());
  // A machine that gave no name keeps the one it had.
  MachineMapRecord* record = MvHost().GetMachineMapRecord(index);
  if (name.empty() || record == nullptr) return;
  MvHost().StoreMachineName(*record, name.c_str());
  char stored[sizeof record->MachineName];
  MvHost().CopyMachineName(*record, stored);
  if (item != nullptr) item->setText(kColMachineName, FieldText(stored));
}

void MvUiWndMachines::ClearName(int row) {
  if (row < 0) return;
  QTreeWidgetItem* item = list_->topLevelItem(row);
  MachineMapRecord* record = MvHost().GetMachineMapRecord(static_cast<uint32_t>(item->data(kColAddress, Qt::UserRole).toULongLong()));
  if (record == nullptr) return;
  MvHost().StoreMachineName(*record, "");
  item->setText(kColMachineName, QString());
}

bool MvUiWndMachines::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_ && event->type() == QEvent::KeyPress) {
    OnKeyDown(static_cast<QKeyEvent*>(event)->key());
  }
  return QWidget::eventFilter(watched, event);  // the list's own key handling goes on
}

void MvUiWndMachines::resizeEvent(QResizeEvent* event) {
  list_->setGeometry(0, 0, event->size().width(), event->size().height());
  QWidget::resizeEvent(event);
}
