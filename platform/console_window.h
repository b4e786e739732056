#pragma once
// Console output as the services see it.
//
// ConsoleSink is what every service body, crawler and the FTP client print through.
// ConsoleWindow is the handle of one console panel: Print and Clear run on the thread that owns the
// panel and return only after the panel has handled the request (from that thread itself they run
// directly). Once the panel is gone they return false at once instead of blocking. ReleaseWaiters
// (any thread; shut-down) makes every waiting and every later Print and Clear return false at once.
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
