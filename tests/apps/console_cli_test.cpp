// mvconsole and mvctl as an operator and a service manager use them: the command line, start-up
// failures with their exit status, the headless console with its logs, signals and control socket,
// and the window mode's logs and control socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "apps/mvcontrolserver.h"
#include "mvchildprocess.h"
#include "mvtestenv.h"

#if defined(MV_CONSOLE_BIN) && defined(MV_CTL_BIN)

namespace {

namespace fs = std::filesystem;
using mvtest::ChildProcess;
using mvtest::RunProgram;
using ::testing::HasSubstr;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A data directory the console can start in: one machine on loopback, scanned but never reachable
// over SMB (no server listens), so nothing leaves this machine.
class ConsoleDir : public ::testing::Test {
 protected:
  ConsoleDir() { dir.WriteMachineMap({mvtest::MakeMachine("127.0.0.1", "", 1, 0)}); }
  std::string Log(const std::string& name) const { return dir.File("data/logs/" + name + ".log"); }
  mvtest::ProgramResult Ctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {MV_CTL_BIN, "-d", dir.Path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {}, 120000, "/");
  }
  bool WaitForSocket() {
    return mvtest::WaitUntil([&] { return fs::exists(dir.File(kControlSocketFile)); }, 20000);
  }
  mvtest::TempDataDir dir;
};

TEST(ConsoleCommandLine, HelpVersionAndBadUse) {
  const auto help = RunProgram({MV_CONSOLE_BIN, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: mvconsole [-d DIR] [--headless]"));
  EXPECT_THAT(help.out, HasSubstr("data/logs/<panel>.log"));
  const auto version = RunProgram({MV_CONSOLE_BIN, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, HasSubstr("mvconsole (MoravelSearch 3.5 System Console) 3.5"));

  struct BadUse {
    std::vector<std::string> args;
    const char* message;
  };
  const BadUse cases[] = {
      {{"--bogus"}, "unknown argument '--bogus'"},
      {{"-d"}, "-d needs a value"},
      {{"--headless", "-platform", "offscreen"}, "the headless console takes no window option"},
      {{"--log-max-bytes", "0"}, "--log-max-bytes needs a positive number"},
      {{"--log-keep", "many"}, "--log-keep needs a number from 0 to 99"},
  };
  for (const BadUse& c : cases) {
    std::vector<std::string> argv = {MV_CONSOLE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = RunProgram(argv);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, HasSubstr("Try 'mvconsole --help'."));
  }
}

TEST_F(ConsoleDir, StartUpFailuresEndWithStatusTwoAndTheirMessage) {
  const auto noDir = RunProgram({MV_CONSOLE_BIN, "--headless", "-d", dir.File("missing")});
  EXPECT_EQ(noDir.status, 2);
  EXPECT_THAT(noDir.err, HasSubstr("cannot use the data directory " + dir.File("missing")));

  struct Fault {
    const char* file;
    const char* content;  // null: removed
    const char* message;
  };
  const Fault faults[] = {
      {"moravel.ini", nullptr, "MoravelSearch: Critical Error: moravel.ini could not be found"},
      {"moravel.ini", "IndexRefresh=60\n", "Invalid (or missing) time values in moravel.ini"},
      {"data/ValidMachineMap.dat", nullptr, "ValidMachineMap not found (or empty)"},
      {"data/SearchTemplate.html", nullptr, "requires SearchTemplate.html"},
  };
  for (const Fault& f : faults) {
    const std::string saved = dir.Read(f.file);
    if (f.content == nullptr) dir.Remove(f.file);
    else dir.Write(f.file, f.content);
    const auto r = RunProgram({MV_CONSOLE_BIN, "--headless", "-d", dir.Path()}, {}, 60000, "/");
    EXPECT_EQ(r.status, 2) << f.message;
    EXPECT_THAT(r.err, HasSubstr(f.message));
    dir.Write(f.file, saved);
  }
  fs::rename(dir.File("data/search"), dir.File("search.moved"));
  const auto noSearch = RunProgram({MV_CONSOLE_BIN, "--headless", "-d", dir.Path()}, {}, 60000, "/");
  EXPECT_EQ(noSearch.status, 2);
  EXPECT_THAT(noSearch.err, HasSubstr("lacks the folder data/search (" + dir.File("data/search") + ": No such file or directory)"));
  fs::rename(dir.File("search.moved"), dir.File("data/search"));
  EXPECT_FALSE(fs::exists(dir.File(kControlSocketFile)));
}

TEST_F(ConsoleDir, MvctlUseAndNoConsole) {
  EXPECT_EQ(Ctl({}).status, 1);
  EXPECT_EQ(Ctl({"status", "--wait"}).status, 1);
  EXPECT_EQ(Ctl({"restart"}).status, 1);
  EXPECT_EQ(RunProgram({MV_CTL_BIN, "--help"}).status, 0);
  const auto none = Ctl({"status"});
  EXPECT_EQ(none.status, 2);
  EXPECT_THAT(none.err, HasSubstr("no console answers in " + dir.Path()));
  EXPECT_EQ(RunProgram({MV_CTL_BIN, "-d", dir.File("missing"), "status"}).status, 2);
}

TEST_F(ConsoleDir, HeadlessConsoleRunsLogsAndAnswers) {
  // Started from elsewhere: -d names the data directory.
  ChildProcess console({MV_CONSOLE_BIN, "--headless", "-d", dir.Path(), "--log-max-bytes", "300", "--log-keep", "1"}, {},
                       "/");
  ASSERT_TRUE(console.Start());
  ASSERT_TRUE(WaitForSocket()) << console.Err();
  EXPECT_THAT(console.Err(), HasSubstr("running headless in " + dir.Path()));

  // No search machine database yet: searching starts disabled and nothing scans.
  auto status = Ctl({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  // Without -d, mvctl takes the working directory.
  EXPECT_EQ(RunProgram({MV_CTL_BIN, "status"}, {}, 60000, dir.Path()).out, status.out);
  EXPECT_THAT(status.out, HasSubstr("searching: disabled\nping service: stopped\nindex service: stopped\n"));
  // Enabling searching lets the one-second tick start the three scanners.
  EXPECT_EQ(Ctl({"enable"}).out, "searching enabled\n");
  EXPECT_TRUE(mvtest::WaitUntil([&] {
    return Ctl({"status"}).out.find("ping service: running\nindex service: running\nip map service: running\n") !=
           std::string::npos;
  }, 30000));
  EXPECT_TRUE(mvtest::WaitUntil([&] { return ReadFile(Log("ipmap")).find("127.0.0.1: ") != std::string::npos; }, 30000));

  // A maintenance run through mvctl, waited for.
  auto maintain = Ctl({"maintain", "--wait"});
  EXPECT_EQ(maintain.status, 0) << maintain.err;
  EXPECT_EQ(maintain.out, "maintenance started\nmaintenance finished (0 machines, 0 files), searching enabled\n");
  EXPECT_EQ(Count(ReadFile(Log("maintenance")), "Maintenance completed successfully"), 1u);

  // SIGHUP after the log was moved away: the next run's lines go to a new file of the old name.
  fs::rename(Log("maintenance"), dir.File("data/logs/moved.log"));
  ASSERT_TRUE(console.Signal(SIGHUP));
  ASSERT_TRUE(mvtest::WaitUntil([&] { return Ctl({"status"}).status == 0; }));  // still running
  // SIGUSR1 starts a run as mvctl does.
  ASSERT_TRUE(console.Signal(SIGUSR1));
  EXPECT_TRUE(mvtest::WaitUntil(
      [&] {
        return (ReadFile(Log("maintenance")) + ReadFile(Log("maintenance") + ".1")).find("Maintenance completed") !=
               std::string::npos;
      },
      60000));
  EXPECT_EQ(Count(ReadFile(dir.File("data/logs/moved.log")), "Maintenance completed successfully"), 1u);

  // Size-based rotation: no file over the limit, one rotated file kept, every line whole.
  for (const auto& entry : fs::directory_iterator(dir.File("data/logs"))) {
    if (entry.path().filename() == "moved.log") continue;
    EXPECT_LE(entry.file_size(), 300u) << entry.path();
    EXPECT_EQ(entry.path().string().find(".log.2"), std::string::npos) << entry.path();
    const std::string text = ReadFile(entry.path());
    EXPECT_TRUE(text.empty() || text.back() == '\n') << entry.path();
    EXPECT_EQ(text.find('&'), std::string::npos) << "markup left in " << entry.path();
  }
  EXPECT_TRUE(fs::exists(Log("maintenance") + ".1")) << ReadFile(Log("maintenance"));

  ASSERT_TRUE(console.Signal(SIGTERM));
  EXPECT_EQ(console.Wait(60000), 0) << console.Err();
  EXPECT_THAT(console.Err(), HasSubstr("mvconsole: stopping"));
  EXPECT_FALSE(fs::exists(dir.File(kControlSocketFile)));
  EXPECT_EQ(Ctl({"status"}).status, 2);
}

TEST_F(ConsoleDir, WindowModeWritesTheSameLogsAndAnswersMvctl) {
  ChildProcess console({MV_CONSOLE_BIN, "-d", dir.Path()}, {{"QT_QPA_PLATFORM", "offscreen"}}, "/");
  ASSERT_TRUE(console.Start());
  ASSERT_TRUE(WaitForSocket()) << console.Err();
  auto maintain = Ctl({"maintain", "--wait"});
  EXPECT_EQ(maintain.status, 0) << maintain.err;
  EXPECT_THAT(ReadFile(Log("maintenance")), HasSubstr("Maintenance completed successfully"));
  EXPECT_EQ(ReadFile(Log("searchmonitor")), "");
  // SIGUSR1 starts a run in the window as in the headless console, instead of ending the process.
  ASSERT_TRUE(console.Signal(SIGUSR1));
  EXPECT_TRUE(mvtest::WaitUntil(
      [&] { return Count(ReadFile(Log("maintenance")), "Maintenance completed successfully") == 2; }, 60000))
      << ReadFile(Log("maintenance"));
  ASSERT_TRUE(console.Signal(SIGTERM));
  EXPECT_EQ(console.Wait(60000), 0) << console.Err();
  EXPECT_THAT(ReadFile(Log("searchmonitor")), HasSubstr("Search Monitor Halted"));
  EXPECT_FALSE(fs::exists(dir.File(kControlSocketFile)));
}

}  // namespace

#endif
