#pragma once
// The limits no client of the web page can outstay: every connection has one deadline for its
// whole request and answer (counted from when it was opened, or from the end of its previous
// answer on a kept-alive connection), and while the server holds many connections the idle ones
// (opened, or kept alive, with no request begun) are closed first.
//
// A connection is closed by shutting its socket down; the HTTP library then sees the end of the
// stream and lets the connection go as it does for any client that hung up. The library reports
// a connection as closed before it closes the socket, so a socket number is never shut down
// after it was given to a newer connection.
//
// Thread contract: every method may be called from any thread; a sweeping thread of its own runs
// from Start to Stop (or destruction).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace mvweb {

class ConnectionWatch {
 public:
  struct Limits {
    std::chrono::milliseconds requestDeadline{10000};
    // From this many open connections on, idle ones are closed at once.
    size_t busyConnections = 1024;
    std::chrono::milliseconds sweepEvery{100};
  };

  explicit ConnectionWatch(Limits limits) : limits_(limits) {}
  ~ConnectionWatch() { Stop(); }
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  void Start();
  void Stop();

  // A new connection on socket fd, idle until its request begins.
  void Opened(const void* key, int fd);
  // Its request line has come: no longer idle (the deadline runs on).
  void RequestBegun(const void* key);
  // Its answer has gone out: idle again, with a new deadline.
  void AnswerSent(const void* key);
  void Closed(const void* key);

  size_t Open() const;
  // One sweep now: shuts down what is past its deadline, and the idle connections while busy.
  void Sweep();

 private:
  struct Entry {
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    bool idle = true;
    bool shut = false;
  };
  void Run();

  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unordered_map<const void*, Entry> connections_;
  std::thread sweeper_;
};

}  // namespace mvweb
