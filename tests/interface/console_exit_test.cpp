// How the console ends: a close, Ctrl+C or SIGTERM during a maintenance run keeps the window until
// the run has ended; the window system going away ends the process within seconds, with its
// shared names withdrawn; a names directory that cannot be used ends the start with its own text.
#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apps/mvservicehost.h"
#include "apps/mvshareddata.h"
#include "interface/mvconsoleapp.h"
#include "interface/mvconsolelines.h"
#include "interface/mvuiwndconsole.h"
#include "interface/mvuiwndframe.h"
#include "interface/mvuiwndview.h"
#include "mvguitest.h"
#include "mvtestenv.h"
#include "platform/shared_mapping.h"

namespace {

using namespace std::chrono_literals;

int RunApplication() {
  int argc = 1;
  char name[] = "mvconsole";
  char* argv[] = {name, nullptr};
  return MvConsoleApp().Run(argc, argv);
}

// The application's main window (UI thread).
MvUiWndFrame* TheFrame() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* frame = dynamic_cast<MvUiWndFrame*>(widget)) return frame;
  return nullptr;
}

// What the UI thread saw a while after the console was asked to end.
struct SeenAfterTheRequest {
  bool windowVisible = false;
  bool waitLineShown = false;
  bool runInProgress = false;
};
SeenAfterTheRequest g_seen;  // UI thread only

void LookAtTheWindow() {
  MvUiWndFrame* frame = TheFrame();
  g_seen.windowVisible = frame != nullptr && frame->isVisible();
  g_seen.runInProgress = MvHost().Service(SID_MAINT)->IsRunning();
  MvUiWndConsole* panel = frame != nullptr ? frame->ViewPane()->Console(0) : nullptr;
  if (panel == nullptr) return;
  for (int i = 0; i < panel->Lines().LineCount(); ++i)
    if (panel->Lines().LineAt(i).text.contains(QStringLiteral("Shut-down waits for the maintenance run to finish")))
      g_seen.waitLineShown = true;
}

// Runs the application; once it is up, starts a maintenance run and asks the console to end while
// the run goes on: by closing the window (signal 0) or by the signal given. Reports on stderr. The
// calls posted to the UI thread capture nothing: all they touch is the UI thread's own.
void EndDuringAMaintenanceRun(int signal) {
  mvtest::TempDataDir dir;
  MvServiceHost host;
  host.Timings().stopWaitMs = 10;
  host.Timings().maintPollMs = 10;
  host.Timings().maintCompileWaitMs = 2000;  // the run waits this long before its compile
  std::thread driver([&host, signal] {
    // The search monitor runs once the window has started the host (the application exists).
    if (!mvtest::WaitUntil([&] { return host.Service(SID_SEARCH_MONITOR)->IsRunning(); })) return;
    host.StartService(SID_MAINT);
    std::this_thread::sleep_for(300ms);
    if (signal == 0) {
      QMetaObject::invokeMethod(QCoreApplication::instance(), [] { TheFrame()->close(); }, Qt::QueuedConnection);
    } else {
      kill(getpid(), signal);
    }
    std::this_thread::sleep_for(500ms);
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { LookAtTheWindow(); }, Qt::QueuedConnection);
  });
  RunApplication();
  const bool runEnded = !host.Service(SID_MAINT)->IsRunning();
  driver.join();
  std::fprintf(stderr, "during the run: window %s, line %s, run %s; at the end: run %s\n",
               g_seen.windowVisible ? "open" : "gone", g_seen.waitLineShown ? "shown" : "missing",
               g_seen.runInProgress ? "going" : "over", runEnded ? "over" : "going");
  std::exit(0);
}

constexpr char kWaitedForTheRun[] = "during the run: window open, line shown, run going; at the end: run over";

TEST(ConsoleExitTest, ClosingTheWindowDuringAMaintenanceRunWaitsForTheRunWithTheWindowOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(EndDuringAMaintenanceRun(0), ::testing::ExitedWithCode(0), kWaitedForTheRun);
}

TEST(ConsoleExitTest, SigtermDuringAMaintenanceRunWaitsForTheRunWithTheWindowOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(EndDuringAMaintenanceRun(SIGTERM), ::testing::ExitedWithCode(0), kWaitedForTheRun);
}

TEST(ConsoleExitTest, CtrlCDuringAMaintenanceRunWaitsForTheRunWithTheWindowOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(EndDuringAMaintenanceRun(SIGINT), ::testing::ExitedWithCode(0), kWaitedForTheRun);
}

// ---- names directory ----

void StartWithNamesDirectory(const char* kind) {
  mvtest::TempDataDir dir;
  dir.Write("plainfile", "x");
  std::string names;
  if (std::strcmp(kind, "file") == 0) names = dir.File("plainfile");
  if (std::strcmp(kind, "under a file") == 0) names = dir.File("plainfile/names");
  if (std::strcmp(kind, "foreign") == 0) {
    names = dir.File("foreign");
    std::filesystem::create_directory(names);
    if (chown(names.c_str(), 65534, 65534) != 0) std::exit(3);
  }
  setenv("MV_SHARED_NAMES_DIR", names.c_str(), 1);
  MvServiceHost host;
  RunApplication();
  std::exit(0);
}

TEST(ConsoleExitTest, ANamesDirectoryThatCannotBeUsedEndsTheStartWithItsOwnText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartWithNamesDirectory("file"), ::testing::ExitedWithCode(0),
              "The shared names directory cannot be used: /.*/plainfile: not a directory");
  EXPECT_EXIT(StartWithNamesDirectory("under a file"), ::testing::ExitedWithCode(0),
              std::string("The shared names directory cannot be used: /.*/plainfile/names: ") + std::strerror(ENOTDIR));
  if (geteuid() == 0) {
    EXPECT_EXIT(StartWithNamesDirectory("foreign"), ::testing::ExitedWithCode(0),
                "The shared names directory cannot be used: /.*/foreign: belongs to another user");
  }
}

// ---- the window system goes away ----

// A process started by the test, ended by it by pid if it is still running at the end.
class Child {
 public:
  Child(std::vector<std::string> args, const std::vector<std::string>& env, int outFd, int keepFd = -1) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (std::string& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (outFd >= 0) {
        dup2(outFd, 1);
        dup2(outFd, 2);
      }
      if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      (void)WaitFor(5s);
    }
  }
  pid_t Pid() const { return pid_; }
  // Waits for the end; false when the child still runs after the time.
  bool WaitFor(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
      const pid_t done = waitpid(pid_, &status_, WNOHANG);
      if (done == pid_) {
        ended_ = true;
      } else if (std::chrono::steady_clock::now() > until) {
        return false;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return true;
  }
  int Status() const { return status_; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

std::vector<std::string> Environment(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The first of two equal names wins: the settings given below replace the test command's.
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
        entry.rfind("LSAN_OPTIONS=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  env.push_back("DISPLAY=" + display);
  env.push_back("QT_QPA_PLATFORM=xcb");
  env.push_back("QT_NO_GLIB=1");  // Qt's own event dispatcher: the ThreadSanitizer build sees its locks
  // Qt ends the process from inside its platform plugin with the application object alive, so the
  // caches of the libraries under it (D-Bus, fontconfig) are still allocated then; every other
  // sanitizer report still shows in the output.
  env.push_back("LSAN_OPTIONS=detect_leaks=0");
  return env;
}

TEST(ConsoleExitTest, TheWindowSystemGoingAwayEndsTheConsoleWithinSeconds) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb here (Debian package xvfb)";
  mvtest::TempDataDir dir;
  // Searching starts enabled, so the scan control panel starts the scanners, which print.
  SearchMachineRecord machine{};
  std::strcpy(machine.IpAddress, "127.0.0.1");
  std::strcpy(machine.MachineName, "LOOP");
  dir.Write("data/SearchMachineDB.dat", std::string(reinterpret_cast<const char*>(&machine), sizeof machine));

  // The X server picks a free display and writes its number into the pipe.
  int displayPipe[2];
  ASSERT_EQ(pipe(displayPipe), 0);
  const std::string xlog = dir.File("xvfb.log");
  const int xlogFd = open(xlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto xserver = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(displayPipe[1]), "-nolisten", "tcp",
                               "-screen", "0", "1024x768x24"},
      Environment(""), xlogFd, displayPipe[1]);
  close(displayPipe[1]);
  std::string display;
  char c;
  while (read(displayPipe[0], &c, 1) == 1 && c != '\n') display += c;
  close(displayPipe[0]);
  ASSERT_FALSE(display.empty()) << dir.Read("xvfb.log");

  const std::string log = dir.File("console.log");
  const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Child mvconsole(std::vector<std::string>{MV_CONSOLE_BINARY}, Environment(":" + display), logFd);
  close(logFd);
  close(xlogFd);
  const std::string slotsLink = dir.File("names/Global/MV35_SearchMonitor");
  ASSERT_TRUE(mvtest::WaitUntil([&] { return std::filesystem::exists(slotsLink); }, 20000)) << dir.Read("console.log");

  // A front end keeps the search monitor printing while the X server goes away.
  mvplat::SharedMapping monitorSlots;
  ASSERT_TRUE(monitorSlots.OpenByName("Global\\MV35_SearchMonitor"));
  auto* slot = static_cast<SearchMonitorSlot*>(monitorSlots.View());
  auto fill = [&] {
    for (uint32_t n = 0; n < 128; ++n) {
      if (SlotInUse(slot[n])) continue;
      std::snprintf(slot[n].Origin, sizeof slot[n].Origin, "10.0.0.%u", n);
      std::snprintf(slot[n].Request, sizeof slot[n].Request, "q=search %u", n);
      MarkSlotInUse(slot[n]);
    }
  };
  for (int i = 0; i < 20; ++i) {
    fill();
    std::this_thread::sleep_for(50ms);
  }
  kill(xserver->Pid(), SIGTERM);
  fill();
  ASSERT_TRUE(xserver->WaitFor(10s));
  monitorSlots.Close();

  const auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(mvconsole.WaitFor(15s)) << "the console lives on without its window system\n" << dir.Read("console.log");
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 10s);
  const std::string output = dir.Read("console.log");
  EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
  for (const char* name : {"MV35_MoravelControl", "MV35_SearchMonitor", "MV35_ValidMachineMap", "MV35_SearchMachineDB",
                           "MV35_MoravelHTML"})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.File(std::string("names/Global/") + name))))
        << name;
  EXPECT_EQ(dir.Read("data/Control.dat")[0], '\0') << "searching left enabled";
}

}  // namespace
