/*
 * Keeps one table of connections under one mutex while a background thread shuts down the sockets
 * of those that have run out of time. Reports of opening, request, answer and closing change an
 * entry; Sweep marks it shut but leaves it in the table until Closed removes it.
 */
#include "tools/mvsearchd/mvwebconnections.h"

#include <sys/socket.h>

namespace mvweb {

void ConnectionWatch::Start() {
  std::lock_guard lock(mutex_);
  // A second Start while the thread exists does nothing.
  if (sweeper_.joinable()) return;
  stopping_ = false;
  sweeper_ = std::thread([this] { Run(); });
}

void ConnectionWatch::Stop() {
  {
    // Set under the mutex, so Run cannot miss the wake between its check and its wait; released
    // before the join, because Run needs the mutex to finish.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

void ConnectionWatch::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, limits_.sweepEvery, [this] { return stopping_; });
    if (stopping_) break;
    // Sweep locks the same non-recursive mutex, so holding it here would deadlock.
    lock.unlock();
    Sweep();
    lock.lock();
  }
}

void ConnectionWatch::Opened(const void* key, int fd) {
  std::lock_guard lock(mutex_);
  connections_[key] = {.fd = fd,
                       .deadline = std::chrono::steady_clock::now() + limits_.requestDeadline,
                       .idle = true,
                       .shut = false};
}

void ConnectionWatch::RequestBegun(const void* key) {
  std::lock_guard lock(mutex_);
  if (auto it = connections_.find(key); it != connections_.end()) it->second.idle = false;
}

void ConnectionWatch::AnswerSent(const void* key) {
  std::lock_guard lock(mutex_);
  if (auto it = connections_.find(key); it != connections_.end()) {
    it->second.idle = true;
    it->second.deadline = std::chrono::steady_clock::now() + limits_.requestDeadline;
  }
}

void ConnectionWatch::Closed(const void* key) {
  std::lock_guard lock(mutex_);
  connections_.erase(key);
}

size_t ConnectionWatch::Open() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void ConnectionWatch::Sweep() {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  const bool busy = connections_.size() >= limits_.busyConnections;
  for (auto& [key, entry] : connections_) {
    if (entry.shut || (now < entry.deadline && !(busy && entry.idle))) continue;
    // Under the lock, so the library cannot report the connection closed (and reuse its socket
    // number) meanwhile.
    (void)shutdown(entry.fd, SHUT_RDWR);
    entry.shut = true;
  }
}

}  // namespace mvweb
