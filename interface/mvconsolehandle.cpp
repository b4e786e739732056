#include "interface/mvconsolehandle.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <utility>

#include "interface/mvuiwndconsole.h"

namespace {
const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}  // namespace

// Lives on the UI thread as a child of the panel; each wake-up event makes the handle drain its
// queue. The event is not even looked at (it is the only custom event the receiver gets).
class MvConsolePanelHandle::Receiver final : public QObject {
 public:
  Receiver(MvUiWndConsole* panel, MvConsolePanelHandle* owner) : QObject(panel), panel_(panel), owner_(owner) {}

 protected:
  void customEvent(QEvent*) override { owner_->DrainQueue(panel_); }

 private:
  MvUiWndConsole* panel_;
  MvConsolePanelHandle* owner_;  // outlives the receiver: the panel owns the handle and closes it first
};

MvConsolePanelHandle::MvConsolePanelHandle(MvUiWndConsole* panel)
    : panel_(panel), receiver_(new Receiver(panel, this)), uiThread_(std::this_thread::get_id()) {}

bool MvConsolePanelHandle::Print(const char* text) { return Deliver(text, false); }

bool MvConsolePanelHandle::Clear() { return Deliver(nullptr, true); }

bool MvConsolePanelHandle::IsClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return panel_ == nullptr;
}

void MvConsolePanelHandle::Apply(MvUiWndConsole* panel, const Request& request) {
  if (request.clear) panel->ClearLog();
  else panel->AppendMarkup(request.text.c_str());
}

bool MvConsolePanelHandle::Deliver(const char* text, bool clear) {
  if (std::this_thread::get_id() == uiThread_) {
    MvUiWndConsole* panel;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      panel = panel_;
    }
    if (panel == nullptr) return false;
    // What the workers queued before comes first.
    DrainQueue(panel);
    Apply(panel, Request{text == nullptr ? std::string() : std::string(text), clear});
    return true;
  }

  std::unique_lock<std::mutex> lock(mutex_);
  roomInQueue_.wait(lock, [&] { return panel_ == nullptr || queuedBytes_ < kQueueBytes; });
  if (panel_ == nullptr) return false;
  queue_.push_back(Request{text == nullptr ? std::string() : std::string(text), clear});
  queuedBytes_ += queue_.back().text.size() + sizeof(Request);
  if (!drainPosted_) {
    drainPosted_ = true;
    // If the panel goes first, Qt drops the event with the receiver, and Close has already dropped
    // the queue.
    QCoreApplication::postEvent(receiver_, new QEvent(kDrainEvent));
  }
  return true;
}

void MvConsolePanelHandle::DrainQueue(MvUiWndConsole* panel) {
  std::vector<Request> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drainPosted_ = false;
    if (panel_ == nullptr) return;
    batch.swap(queue_);
    queuedBytes_ = 0;
  }
  roomInQueue_.notify_all();
  // The batch is this thread's own; a Close from another thread (ReleaseWaiters) only drops what
  // is still queued.
  for (const Request& request : batch) Apply(panel, request);
}

void MvConsolePanelHandle::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    panel_ = nullptr;
    queue_.clear();
    queuedBytes_ = 0;
  }
  roomInQueue_.notify_all();
}
