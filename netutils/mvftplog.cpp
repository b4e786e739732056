#include "netutils/mvftplog.h"

#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/text.h"

void FtpLogTarget::Emit(const char* text) const {
  ConsolePrint(text);
  if (file_ == nullptr) return;
  // The site's texts are escaped where they are put into a line; any control character still in
  // one is written as \xNN too, so that only the line breaks of the lines themselves reach the file.
  for (std::string_view rest(text); !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string line = mvplat::EscapeControls(rest.substr(0, end));
    std::fwrite(line.data(), 1, line.size(), file_);
    if (end == std::string_view::npos) break;
    std::fputc('\n', file_);
    rest.remove_prefix(end + 1);
  }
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
