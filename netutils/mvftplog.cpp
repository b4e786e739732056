#include "netutils/mvftplog.h"

#include <cstdarg>
#include <cstring>

#include "platform/text.h"

namespace {
ConsoleSink* g_target = nullptr;
FILE* g_file = nullptr;

void Emit(const char* text) {
  FtpConsolePrint(text);
  if (g_file != nullptr) std::fwrite(text, 1, std::strlen(text), g_file);
}
}  // namespace

void SetFtpLogTarget(ConsoleSink* target) { g_target = target; }
void SetFtpLogFile(FILE* file) { g_file = file; }
FILE* FtpLogFile() { return g_file; }

void FtpConsolePrint(const char* text) {
  if (g_target != nullptr) g_target->Print(text);
}

void FtpLog(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  (void)mvplat::FormatIntoV(buffer, sizeof buffer, format, args);
  va_end(args);
  Emit(buffer);
}

void FtpLogLine(const char* format, ...) {
  char buffer[6144];
  va_list args;
  va_start(args, format);
  (void)mvplat::FormatIntoV(buffer, sizeof buffer, format, args);
  va_end(args);
  Emit(buffer);
  Emit("\n");
}
