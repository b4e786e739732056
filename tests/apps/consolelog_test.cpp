// The panels' log files: markup removed, whole lines with their time, rotation by size, reopening
// after SIGHUP, and the tee that also hands every line to the panel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "apps/mvconsolelog.h"
#include "apps/mvmarkuptext.h"
#include "apps/mvservicehost.h"
#include "mvtestenv.h"

namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives the same "" as an empty one, so tests that care about the
// difference ask fs::exists as well.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file's lines without their time stamps.
std::string WithoutStamps(const std::string& text) {
  // The multiline flag lets ^ match at the start of each line, so a stamp in the middle of a line
  // stays and fails the comparison. A line without a stamp passes unchanged, so this helper
  // doesn't prove that stamps are there.
  return std::regex_replace(text, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ", std::regex::multiline), "");
}

struct StripCase {
  const char* markup;
  const char* plain;
};

TEST(MarkupText, StripRemovesEveryCode) {
  // An ampersand takes the character after it along, whatever that is: in "&R&*&0* Processing" the
  // pairs &R, &* and &0 go and the second star stays. A doubled ampersand leaves one, and a lone
  // one at the end is dropped.
  const StripCase cases[] = {
      {"&R&-----&0& Completed Cycle &R&-----\n\n", "----- Completed Cycle -----\n\n"},
      {"10.0.0.1&b&:&0& FILESRV1 is &0&&g&Offline\n", "10.0.0.1: FILESRV1 is Offline\n"},
      {"  &g&(dir)&0& \\\\SRV\\B\xc3\xbc" "cher\\\n", "  (dir) \\\\SRV\\B\xc3\xbc" "cher\\\n"},
      {"plain", "plain"},
      {"cut at the end &R", "cut at the end "},
      {"&", ""},
      {"a&R&", "a"},
      {"&R&*&0* Processing exceptions...\n", "* Processing exceptions...\n"},
      {"  &g&(dir)&0& \\\\SRV\\R&&D\\\n", "  (dir) \\\\SRV\\R&D\\\n"},  // a literal ampersand
  };
  for (const StripCase& c : cases) EXPECT_EQ(MvStripMarkup(c.markup), c.plain) << c.markup;
}

TEST(MarkupText, RunsCarryTheirLetters) {
  std::string seen;
  // Text before the first code arrives with the letter '\0', shown here as '0', so "white" is
  // recorded as "0:white;".
  MvForEachMarkupRun("white&R&red&b&blue", [&](std::string_view run, char letter) {
    seen += std::string(1, letter == '\0' ? '0' : letter) + ":" + std::string(run) + ";";
  });
  EXPECT_EQ(seen, "0:white;R:red;b:blue;");
}

// The tests address a log by its panel number: 0 is maintenance.log, 1 ping.log, 3 index.log, 4
// ipmap.log and 5 searchmonitor.log. Panel 2 has no file.
class ConsoleLogTest : public ::testing::Test {
 protected:
  std::string Log(const char* name) const { return dir.File(std::string("data/logs/") + name); }
  mvtest::TempDataDir dir;
};

TEST_F(ConsoleLogTest, WholeLinesWithTheirTimeAndNoMarkup) {
  MvConsoleLog log(dir.File("data/logs"), {});
  log.Write(3, "&b&\\\\FILESRV1: \n");
  // Pieces without a line break build up one line under a single stamp. A stamp for the second
  // piece would land inside the line, where WithoutStamps doesn't remove it. The second break of
  // the next call makes an empty line.
  log.Write(3, "partial ");
  log.Write(3, "line&g& end\n\n");
  log.Write(2, "panel 2 has no log\n");
  log.Write(1, "10.0.0.1&b&:&0& X is &0&Online\n");
  log.Write(1, "10.0.0.2&b&:&0& ESC\x1b[2J\tTAB\r is &0&Online\n");  // control characters as \xNN
  const std::string index = ReadFile(Log("index.log"));
  // This checks the stamp's form itself, which the comparisons through WithoutStamps can't do.
  EXPECT_TRUE(std::regex_search(index, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\\\\\\\FILESRV1: \n")))
      << index;
  EXPECT_EQ(WithoutStamps(index), "\\\\FILESRV1: \npartial line end\n\n");
  EXPECT_EQ(WithoutStamps(ReadFile(Log("ping.log"))),
            "10.0.0.1: X is Online\n10.0.0.2: ESC\\x1b[2J\\x09TAB\\x0d is Online\n");
  // Two entries, index.log and ping.log: the write to panel 2 created no file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.File("data/logs")), fs::directory_iterator()), 2);
}

TEST_F(ConsoleLogTest, RotatesBySizeKeepingTheNewestFiles) {
  MvConsoleLog log(dir.File("data/logs"), {/*maxBytes=*/100, /*keep=*/2});
  // Each line with its 20-character time is 40 bytes: two lines fit in one file.
  for (int i = 0; i < 7; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "line %d of the cycle.\n", i);  // 19 characters and the break
    log.Write(0, line);
  }
  EXPECT_EQ(WithoutStamps(ReadFile(Log("maintenance.log"))), "line 6 of the cycle.\n");
  EXPECT_EQ(WithoutStamps(ReadFile(Log("maintenance.log.1"))), "line 4 of the cycle.\nline 5 of the cycle.\n");
  EXPECT_EQ(WithoutStamps(ReadFile(Log("maintenance.log.2"))), "line 2 of the cycle.\nline 3 of the cycle.\n");
  EXPECT_FALSE(fs::exists(Log("maintenance.log.3")));
  for (const char* name : {"maintenance.log", "maintenance.log.1", "maintenance.log.2"})
    EXPECT_LE(fs::file_size(Log(name)), 100u) << name;
}

TEST_F(ConsoleLogTest, RotationWaitsForTheEndOfALineAndKeepZeroDropsTheOld) {
  MvConsoleLog log(dir.File("data/logs"), {/*maxBytes=*/30, /*keep=*/0});
  // With its 20-character stamp this piece is 46 bytes, past the limit of 30 while the line is
  // still open. The stamped "next" takes 25 bytes and fits in a file of its own.
  log.Write(5, "a first piece that is long");
  log.Write(5, " and its end\n");
  log.Write(5, "next\n");
  EXPECT_EQ(WithoutStamps(ReadFile(Log("searchmonitor.log"))), "next\n");
  EXPECT_FALSE(fs::exists(Log("searchmonitor.log.1")));
}

TEST_F(ConsoleLogTest, SighupReopensTheFilesByName) {
  // The handler has to be in place before the raise below, since the default action of SIGHUP ends
  // the process.
  MvReopenConsoleLogsOnSighup();
  MvConsoleLog log(dir.File("data/logs"), {});
  log.Write(4, "before\n");
  fs::rename(Log("ipmap.log"), Log("ipmap.log.old"));  // as a rotation tool does
  // A rename doesn't affect an open descriptor, so this line follows the file to its new name.
  log.Write(4, "still the open file\n");
  // raise returns after the handler has run, so the next Write already finds the request to
  // reopen.
  ASSERT_EQ(raise(SIGHUP), 0);
  log.Write(4, "after\n");
  EXPECT_EQ(WithoutStamps(ReadFile(Log("ipmap.log.old"))), "before\nstill the open file\n");
  EXPECT_EQ(WithoutStamps(ReadFile(Log("ipmap.log"))), "after\n");
  // The handler belongs to the whole process, so the default is put back for the tests that
  // follow.
  signal(SIGHUP, SIG_DFL);
}

TEST_F(ConsoleLogTest, AnUnwritableDirectoryLosesOnlyTheFile) {
  // A plain file in the directory's place makes the log fail for root too, which permission bits
  // would not.
  dir.Write("data/logs", "a file where the directory should be");
  auto log = std::make_shared<MvConsoleLog>(dir.File("data/logs"), MvConsoleLogLimits{});
  auto panel = std::make_shared<mvtest::RecordingConsole>();
  ConsoleWindowHandle tee = MvTeeConsoleLog(log, 1, panel);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(tee->Print("one\n"));
  EXPECT_TRUE(tee->Print("two\n"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(panel->Text(), "one\ntwo\n");
  // Said once, not at every line.
  EXPECT_NE(err.find("cannot write the log file"), std::string::npos);
  // The first and the last match are at the same place, so the message occurs once.
  EXPECT_EQ(err.find("cannot write the log file"), err.rfind("cannot write the log file")) << err;
}

TEST_F(ConsoleLogTest, ANamedPipeAsTheLogIsPassedOverWithoutWaiting) {
  fs::create_directories(dir.File("data/logs"));
  // Opening a pipe for writing normally blocks until a reader comes, and none does here: a plain
  // blocking open would hang this test.
  ASSERT_EQ(mkfifo(Log("ping.log").c_str(), 0600), 0);
  auto log = std::make_shared<MvConsoleLog>(dir.File("data/logs"), MvConsoleLogLimits{});
  auto panel = std::make_shared<mvtest::RecordingConsole>();
  ConsoleWindowHandle tee = MvTeeConsoleLog(log, 1, panel);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(tee->Print("one\n"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(panel->Text(), "one\n");
  EXPECT_NE(err.find("cannot write the log file " + Log("ping.log") + ": not a regular file"), std::string::npos) << err;
}

TEST_F(ConsoleLogTest, AFailedWriteIsSaidOnceAndTheLinesGoOnToThePanel) {
  // A file size limit fails the writes as a full disk does (the file is at the limit already).
  fs::create_directories(dir.File("data/logs"));
  // The file is as long as the limit set below, so the first byte appended to it already fails.
  dir.Write("data/logs/ping.log", std::string(4096, 'x'));
  auto log = std::make_shared<MvConsoleLog>(dir.File("data/logs"), MvConsoleLogLimits{});
  auto panel = std::make_shared<mvtest::RecordingConsole>();
  ConsoleWindowHandle tee = MvTeeConsoleLog(log, 1, panel);
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // Passing the limit raises SIGXFSZ, which by default ends the process; ignored, it lets the
  // write return an error instead.
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // The hard limit stays as it was, so the soft one can be raised again without privileges. The
  // limit covers the whole process, so it is lifted before the checks.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(tee->Print("one\n"));
  EXPECT_TRUE(tee->Print("two\n"));
  const std::string err = testing::internal::GetCapturedStderr();
  (void)setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(panel->Text(), "one\ntwo\n");
  const std::string said = "cannot write the log file " + Log("ping.log") + ": File too large\n";
  EXPECT_NE(err.find(said), std::string::npos) << err;
  EXPECT_EQ(err.find(said), err.rfind(said)) << err;
}

TEST_F(ConsoleLogTest, TeeHandsPrintsAndClearsToThePanel) {
  auto log = std::make_shared<MvConsoleLog>(dir.File("data/logs"), MvConsoleLogLimits{});
  auto panel = std::make_shared<mvtest::RecordingConsole>();
  ConsoleWindowHandle tee = MvTeeConsoleLog(log, 3, panel);
  // The panel gets the text with its codes, the log gets it stripped.
  tee->Print("&R&-----&0& Beginning Cycle 2 &R&-----\n");
  // Clear reaches the panel but leaves the file alone: index.log still holds the line from before
  // it.
  tee->Clear();
  tee->Print("x\n");
  EXPECT_EQ(panel->Events(), (std::vector<std::string>{"P:&R&-----&0& Beginning Cycle 2 &R&-----\n", "C", "P:x\n"}));
  EXPECT_EQ(WithoutStamps(ReadFile(Log("index.log"))), "----- Beginning Cycle 2 -----\nx\n");
  // Without a log there is nothing to tee, and the panel's own handle comes back.
  EXPECT_EQ(MvTeeConsoleLog(nullptr, 3, panel), panel);
  // Without a panel the lines still reach the file.
  MvTeeConsoleLog(log, 3, nullptr)->Print("no panel\n");
  EXPECT_NE(ReadFile(Log("index.log")).find("no panel\n"), std::string::npos);
}

TEST_F(ConsoleLogTest, ServicesStartedByTheHostWriteTheirPanelsLogs) {
  // Declared before the host, which is given a pointer to it, so that it is destroyed after the
  // host.
  mvtest::RecordingPanelHost panels;
  MvServiceHost host;
  host.Timings().stopWaitMs = 10;
  host.Timings().monitorPollMs = 5;
  host.SetPanelHost(&panels);
  // Panels and log are set before Start, so the services write to both from their first line.
  host.SetConsoleLog(std::make_shared<MvConsoleLog>(dir.File("data/logs"), MvConsoleLogLimits{}));
  host.Start();
  host.Stop();
  // Read without waiting, so Stop must not return before the monitor has written its last line.
  EXPECT_NE(panels.Panel(5).Text().find("Search Monitor Halted"), std::string::npos);
  EXPECT_NE(ReadFile(Log("searchmonitor.log")).find("Search Monitor Halted"), std::string::npos);
}

}  // namespace
