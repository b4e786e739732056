// The FTP client's console-and-file log.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "netutils/mvftplog.h"

namespace {

struct StringSink : ConsoleSink {
  void Print(const char* text) override { printed += text; }
  void Clear() override { printed.clear(); }
  std::string printed;
};

std::string FileText(FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

TEST(FtpLogTest, WritesTheSameCharactersToConsoleAndFile) {
  StringSink sink;
  FILE* file = std::tmpfile();
  FtpLogTarget log;
  log.SetConsole(&sink);
  log.SetFile(file);
  log.Log("100%% of %s", "a%d%s");  // a '%' in the text is data, never a format
  log.LogLine("&R&%d", 7);
  log.ConsolePrint("console only");
  EXPECT_EQ(sink.printed, "100% of a%d%s&R&7\nconsole only");
  EXPECT_EQ(FileText(file), "100% of a%d%s&R&7\n");

  log.Log("%s", std::string(5000, 'x').c_str());  // cut at the buffer, never past it
  EXPECT_EQ(FileText(file).size(), 18u + 2047u);

  log.SetFile(nullptr);
  log.SetConsole(nullptr);
  log.LogLine("nowhere");  // neither a console nor a file: nothing happens
  std::fclose(file);
}

}  // namespace
