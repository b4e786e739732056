#pragma once
// Test helpers: a temporary data directory (the working directory while it lives), recording
// console panels, machine map files and polling waits.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/mvpanelhost.h"
#include "apps/mvservicehost.h"
#include "store/mvrecords.h"

namespace mvtest {

// A fresh directory with data/, data/search/ and temp/index/, a valid moravel.ini, an empty machine
// map record list and a template. It becomes the working directory (restored on destruction), and
// its names/ folder becomes MV_SHARED_NAMES_DIR.
class TempDataDir {
 public:
  explicit TempDataDir(bool withDefaults = true);
  ~TempDataDir();
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& relative) const { return path_ + "/" + relative; }
  void Write(const std::string& relative, const std::string& bytes) const;
  std::string Read(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  void Remove(const std::string& relative) const;
  void WriteMachineMap(const std::vector<MachineMapRecord>& records) const;

 private:
  std::string path_;
  std::string oldCwd_;
  std::string oldNamesDir_;
  bool hadNamesDir_ = false;
};

// The host's time limits shortened for tests that run whole cycles and maintenance runs:
// host.Timings() = ShortTimings();
MvTimings ShortTimings();

MachineMapRecord MakeMachine(const char* ip, const char* machineName, int32_t scanFlag, int32_t mapIndex);

// Records what a service prints. Thread-safe; never blocks.
class RecordingConsole : public ConsoleWindow {
 public:
  bool Print(const char* text) override;
  bool Clear() override;

  // Everything printed since the last Clear.
  std::string Text() const;
  // Every event in order: "P:<text>" or "C".
  std::vector<std::string> Events() const;
  // Waits until Text() contains needle.
  bool WaitForText(const std::string& needle, int timeoutMs = 10000) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
  std::vector<std::string> events_;
};

class RecordingPanelHost : public MvConsolePanelHost {
 public:
  RecordingPanelHost();
  ConsoleWindowHandle ConsolePanel(int n) override;
  RecordingConsole& Panel(int n) { return *panels_[n]; }

 private:
  std::shared_ptr<RecordingConsole> panels_[kConsolePanelCount];
};

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

// Debugger output lines captured while an object of this class lives.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  std::vector<std::string> Lines() const;
};

}  // namespace mvtest
