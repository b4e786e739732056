#include "netutils/mvftplog.h"

#include <cstdarg>
#include <cstring>

#include "platform/text.h"

void FtpLogTarget::Emit(const char* text) const {
  ConsolePrint(text);
  if (file_ != nullptr) std::fwrite(text, 1, std::strlen(text), file_);
}

void FtpLogTarget::ConsolePrint(const char* text) const {
  if (console_ != nullptr) console_->Print(text);
}

void FtpLogTarget::Log(const char* format, ...) const {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  (void)mvplat::FormatIntoV(buffer, sizeof buffer, format, args);
  va_end(args);
  Emit(buffer);
}

void FtpLogTarget::LogLine(const char* format, ...) const {
  char buffer[6144];
  va_list args;
  va_start(args, format);
  (void)mvplat::FormatIntoV(buffer, sizeof buffer, format, args);
  va_end(args);
  Emit(buffer);
  Emit("\n");
}
