#pragma once
// The console-and-file log of one FTP walk: the console that shows the walk and the site's open log
// file, either of which may be absent. Each FTP session has its own (netutils/mvftpclient.h).
//
// Thread contract: used by the thread that runs its session; the console's Print may be called
// from there.
#include <cstdio>

#include "platform/console_window.h"

class FtpLogTarget {
 public:
  void SetConsole(ConsoleSink* console) { console_ = console; }
  void SetFile(FILE* file) { file_ = file; }
  FILE* File() const { return file_; }

  // Print(text) on the console (if any).
  void ConsolePrint(const char* text) const;
  // Formats printf-style (cut at 2048 characters), prints it on the console and writes the same
  // characters to the log file when one is open.
  void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // As Log (cut at 6144 characters), then a line break on both.
  void LogLine(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  void Emit(const char* text) const;

  ConsoleSink* console_ = nullptr;
  FILE* file_ = nullptr;
};
