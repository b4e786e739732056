#pragma once
// The console panels' log files: every line a service prints, with its colour markup removed and
// the local time in front, is appended to data/logs/<panel>.log ("ping", "index", "ipmap",
// "maintenance", "searchmonitor"). A file that would grow past its size limit is rotated first:
// <panel>.log becomes <panel>.log.1, .1 becomes .2 and so on up to the number of files kept; the
// oldest goes. Clearing a panel leaves its log alone.
//
// Thread contract: Write and the tee windows may be used from any thread (one lock per panel file).
// MvRequestConsoleLogReopen is async-signal-safe (for SIGHUP): every file is closed and opened
// again by name before its next line, as log rotation tools expect. A file that cannot be written
// is reported once on stderr and the lines go on to the panel.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "apps/mvpanelhost.h"
#include "platform/console_window.h"

struct MvConsoleLogLimits {
  uint64_t maxBytes = 4u << 20;  // a file is rotated before it would grow past this
  int keep = 4;                  // rotated files kept beside the current one (0: none)
};

// The log name of console panel n, or null for a panel that no service prints to.
const char* MvPanelLogName(int panel);

class MvConsoleLog {
 public:
  // directory: where the files go (made, with its parents, at the first line).
  MvConsoleLog(std::string directory, MvConsoleLogLimits limits);
  ~MvConsoleLog();
  MvConsoleLog(const MvConsoleLog&) = delete;
  MvConsoleLog& operator=(const MvConsoleLog&) = delete;

  // Appends a markup text printed on console panel n (it may hold several lines or part of one).
  void Write(int panel, const char* text);
  const std::string& Directory() const { return directory_; }

 private:
  struct PanelFile;
  void WriteLine(PanelFile& file, const std::string& line, bool endsLine);
  bool OpenFile(PanelFile& file);
  void RotateFile(PanelFile& file);

  std::string directory_;
  MvConsoleLogLimits limits_;
  std::unique_ptr<PanelFile[]> files_;
};

// A console window that writes every print to panel n's log, then hands it to inner (if any);
// a clear goes to inner only. Without a log it is inner itself.
ConsoleWindowHandle MvTeeConsoleLog(const std::shared_ptr<MvConsoleLog>& log, int panel, ConsoleWindowHandle inner);

// The console's log in data/logs below the working directory (the data directory).
std::shared_ptr<MvConsoleLog> MvMakeConsoleLog(const MvConsoleLogLimits& limits);

// Asks every console log to reopen its files before its next line. Async-signal-safe.
void MvRequestConsoleLogReopen();
// Installs MvRequestConsoleLogReopen as the SIGHUP handler.
void MvReopenConsoleLogsOnSighup();
