#include "interface/mvconsolehandle.h"

#include <QMetaObject>
#include <utility>

#include "interface/mvuiwndconsole.h"

MvConsolePanelHandle::MvConsolePanelHandle(MvUiWndConsole* panel)
    : panel_(panel), uiThread_(std::this_thread::get_id()) {}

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
    // Posted with the panel as context: if the panel goes first, Qt drops the call, and Close has
    // already dropped the queue. The panel owns this handle, so `this` lives as long as the call.
    MvUiWndConsole* panel = panel_;
    QMetaObject::invokeMethod(
        panel, [this, panel] { DrainQueue(panel); }, Qt::QueuedConnection);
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
  // Close runs on this same thread and cannot interleave with the appends.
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
