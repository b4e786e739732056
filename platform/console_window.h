#pragma once
// Console output as the services see it.
//
// ConsoleSink is what every service body, crawler and the FTP client print through.
// ConsoleWindow is the handle of one console panel. From a worker, Print and Clear copy the request
// into the handle's bounded queue and return true at once; the panel's thread handles the queued
// requests later, in the order they were queued. A worker waits only while the queue is full (until
// the panel's thread has taken it). On the panel's own thread they run directly. Once the panel is
// gone they return false at once instead of queueing or blocking. ReleaseWaiters (any thread;
// shut-down) makes every waiting and every later Print and Clear return false at once. The text is
// copied: the caller may reuse its buffer as soon as Print returns.
#include <memory>

class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  virtual void Print(const char* text) = 0;
  virtual void Clear() = 0;
};

// A console that drops every line: for walks whose output nobody reads (benchmarks, fuzzing).
class DiscardingConsole : public ConsoleSink {
 public:
  void Print(const char*) override {}
  void Clear() override {}
};

class ConsoleWindow {
 public:
  virtual ~ConsoleWindow() = default;
  virtual bool Print(const char* text) = 0;
  virtual bool Clear() = 0;
  virtual void ReleaseWaiters() {}
};

using ConsoleWindowHandle = std::shared_ptr<ConsoleWindow>;
