#include "interface/mvconsolehandle.h"

#include <QMetaObject>
#include <algorithm>

#include "interface/mvuiwndconsole.h"

MvConsolePanelHandle::MvConsolePanelHandle(MvUiWndConsole* panel)
    : panel_(panel), uiThread_(std::this_thread::get_id()) {}

bool MvConsolePanelHandle::Print(const char* text) { return Deliver(text, false); }

bool MvConsolePanelHandle::Clear() { return Deliver(nullptr, true); }

bool MvConsolePanelHandle::IsClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return panel_ == nullptr;
}

void MvConsolePanelHandle::Apply(MvUiWndConsole* panel, const char* text, bool clear) {
  if (clear) panel->ClearLog();
  else panel->AppendMarkup(text);
}

bool MvConsolePanelHandle::Deliver(const char* text, bool clear) {
  if (std::this_thread::get_id() == uiThread_) {
    MvUiWndConsole* panel;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      panel = panel_;
    }
    if (panel == nullptr) return false;
    Apply(panel, text, clear);
    return true;
  }

  auto request = std::make_shared<Request>(Request{text, clear});
  std::unique_lock<std::mutex> lock(mutex_);
  if (panel_ == nullptr) return false;
  pending_.push_back(request);
  // Posted with the panel as context: if the panel goes first, Qt drops the call, and Close has
  // already released this waiter. The panel owns this handle, so `this` lives as long as the call.
  QMetaObject::invokeMethod(
      panel_, [this, request] { HandleOnUiThread(request); }, Qt::QueuedConnection);
  settled_.wait(lock, [&] { return request->state != Request::State::Pending; });
  return request->state == Request::State::Done;
}

void MvConsolePanelHandle::HandleOnUiThread(const std::shared_ptr<Request>& request) {
  MvUiWndConsole* panel;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request->state != Request::State::Pending || panel_ == nullptr) return;
    panel = panel_;
  }
  // The sender waits while the request is pending, so its text is still valid here; Close runs on
  // this same thread and cannot interleave with the append.
  Apply(panel, request->text, request->clear);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    request->state = Request::State::Done;
    pending_.erase(std::remove(pending_.begin(), pending_.end(), request), pending_.end());
  }
  settled_.notify_all();
}

void MvConsolePanelHandle::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    panel_ = nullptr;
    for (const auto& request : pending_) request->state = Request::State::Dropped;
    pending_.clear();
  }
  settled_.notify_all();
}
