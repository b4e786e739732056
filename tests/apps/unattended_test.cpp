// The console run unattended, as a service manager and a script see it: scheduled maintenance
// runs, `mvctl maintain --wait` telling a failed run, `mvctl status` (text and JSON) with the last
// run, the machines per state and the map's records passed over, and every program's --help,
// --version and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/mvconsoleoptions.h"
#include "apps/mvcontrolserver.h"
#include "mvchildprocess.h"
#include "mvisolation.h"
#include "mvtestenv.h"
#include "mvtoolrun.h"

#if defined(MV_CONSOLE_BIN) && defined(MV_CTL_BIN)

namespace {

namespace fs = std::filesystem;
using mvtest::ChildProcess;
using mvtest::RunProgram;
using ::testing::HasSubstr;
using ::testing::Not;

// The value of "key: value" in mvctl's status.
std::string Field(const std::string& status, const std::string& key) {
  // The colon and space belong to the match, so "maintenance" does not find "maintenance runs: 1".
  // Matching at the line's start keeps it from finding "last maintenance: none".
  const std::string prefix = key + ": ";
  for (size_t at = 0; at < status.size();) {
    const size_t end = status.find('\n', at);
    const std::string line = status.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    // Without a last newline, the substr above has taken the rest of the text. Going on would be
    // endless: npos + 1 wraps to 0 and the search would start over.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // A missing key and an empty value look the same to the caller.
  return "";
}

// Each test has a data directory of its own and one console process working on it. StartConsole
// launches the console and waits until it can be reached; Ctl then runs mvctl against the same
// directory and returns its output and exit status.
class Unattended : public ::testing::Test {
 protected:
  Unattended() {
    // Three sound machines in three states, and a record that fails its check.
    MachineMapRecord garbage = mvtest::MakeMachine("10.0.0.9", "", 1, 3);
    // Fills the field to its last byte, which leaves no room for a terminator; the console reports
    // that as the reason for passing the record over.
    std::memset(garbage.IpAddress, 0x7f, sizeof garbage.IpAddress);
    // The order gives the record numbers that the status reports. Record 0 has no name, record 1
    // is not indexed by its flag, record 2 is an FTP site that is not listed, and record 3 is the
    // bad one.
    dir.WriteMachineMap({mvtest::MakeMachine("127.0.0.1", "", 1, 0), mvtest::MakeMachine("127.0.0.2", "QUIET", 0, 1),
                         mvtest::MakeMachine("127.0.0.3", "SITE", 2, 2), garbage});
  }
  ~Unattended() override {
    // Null if the test never got as far as starting a console. Otherwise the process is ended
    // here, before the members are destroyed and the data directory goes away under it.
    if (console_) {
      console_->Signal(SIGTERM);
      console_->Wait(60000);
    }
  }
  // Must stay void, because ASSERT_TRUE leaves a function by a plain return. The ini file is
  // written first, so the console finds it when it starts.
  void StartConsole(const std::string& ini, bool window = false) {
    dir.Write("moravel.ini", ini);
    std::vector<std::string> argv = {MV_CONSOLE_BIN, "-d", dir.Path()};
    if (!window) argv.push_back("--headless");
    // The offscreen platform lets Qt open the window without a display, so the window variant also
    // runs on a machine that has none.
    console_ = std::make_unique<ChildProcess>(
        argv, std::vector<std::pair<std::string, std::string>>{{"QT_QPA_PLATFORM", "offscreen"}}, "/");
    ASSERT_TRUE(console_->Start());
    // mvctl talks to the console through this socket, so a command sent before it exists would
    // find nobody.
    ASSERT_TRUE(mvtest::WaitUntil([&] { return fs::exists(dir.File(kControlSocketFile)); }, 20000)) << console_->Err();
  }
  mvtest::ProgramResult Ctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {MV_CTL_BIN, "-d", dir.Path()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The two minutes must also cover `maintain --wait`, which returns only when the run has
    // ended.
    return RunProgram(argv, {}, 120000, "/");
  }
  mvtest::TempDataDir dir;
  std::unique_ptr<ChildProcess> console_;
};

// Ends in a newline, so a test can append its MaintenanceEvery line. Without that line,
// maintenance runs only on request.
const std::string kTimes = "IndexRefresh=3600\nIndexExpire=86400\nNameExpire=86400\n";

TEST_F(Unattended, AScheduledRunStartsOnTime) {
  // Taken before the console starts, so the measured time includes its start-up.
  const auto started = std::chrono::steady_clock::now();
  // Written with spaces around the equals sign, while the window's test has none; both forms must
  // be read.
  StartConsole(kTimes + "MaintenanceEvery = 3\n");
  EXPECT_THAT(Ctl({"status"}).out, HasSubstr("scheduled maintenance: every 3 seconds, next in "));
  ASSERT_TRUE(mvtest::WaitUntil([&] { return Field(Ctl({"status"}).out, "maintenance runs") == "1"; }, 20000));
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A run on time cannot come much before 3 seconds; the lower bound leaves half a second of
  // slack, the upper one allows for start-up and polling.
  EXPECT_GE(after, 2.5);
  EXPECT_LE(after, 8.0);
  // The run must have ended too, because its result and the enabled searching are settled only
  // then.
  ASSERT_TRUE(mvtest::WaitUntil([&] { return Field(Ctl({"status"}).out, "maintenance") == "idle"; }, 20000));
  // One snapshot serves the checks that follow. With a run every 3 seconds, separate calls could
  // see the next one already under way.
  const std::string status = Ctl({"status"}).out;
  EXPECT_EQ(Field(status, "last maintenance"), "succeeded") << status;
  EXPECT_THAT(Field(status, "last maintenance started"), HasSubstr("(by schedule)"));
  // No machine in the map has been indexed, so a successful run compiles nothing.
  EXPECT_EQ(Field(status, "last maintenance compiled"), "0 machines, 0 files");
  EXPECT_EQ(Field(status, "searching"), "enabled");
  // The next one counts from the end of this one.
  EXPECT_THAT(Field(status, "scheduled maintenance"), HasSubstr("every 3 seconds, next in "));
}

TEST_F(Unattended, TheWindowRunsTheScheduleToo) {
  // The second argument leaves out --headless, so here the schedule has to work in the program
  // with its window.
  StartConsole(kTimes + "MaintenanceEvery=2\n", true);
  ASSERT_TRUE(mvtest::WaitUntil([&] { return Field(Ctl({"status"}).out, "maintenance runs") == "1"; }, 20000))
      << console_->Err();
  // The note in brackets tells a run started by the schedule from one started by request.
  EXPECT_THAT(Field(Ctl({"status"}).out, "last maintenance started"), HasSubstr("(by schedule)"));
}

TEST_F(Unattended, AFailedRunMakesMaintainWaitFailWithItsLine) {
  StartConsole(kTimes);
  EXPECT_EQ(Field(Ctl({"status"}).out, "scheduled maintenance"), "only on request");
  EXPECT_EQ(Field(Ctl({"status"}).out, "last maintenance"), "none");
  // The category databases cannot be written: the folder went away after the start.
  fs::rename(dir.File("data/search"), dir.File("search.gone"));
  const auto failed = Ctl({"maintain", "--wait"});
  // Status 2 stands for a failure at run time; the command itself was well formed, which rules out
  // 1.
  EXPECT_EQ(failed.status, 2) << failed.out << failed.err;
  EXPECT_THAT(failed.err, HasSubstr("mvctl: the maintenance run failed: "));
  EXPECT_THAT(failed.err, HasSubstr("Maintenance stopped"));
  EXPECT_THAT(failed.out, Not(HasSubstr("searching enabled")));
  // The failure has to remain readable after the run, for a caller that did not wait for it.
  const std::string status = Ctl({"status"}).out;
  EXPECT_EQ(Field(status, "last maintenance"), "failed");
  EXPECT_THAT(Field(status, "last maintenance failure"), HasSubstr("Couldn't"));

  // With the folder back, the next run succeeds and says so.
  fs::rename(dir.File("search.gone"), dir.File("data/search"));
  const auto good = Ctl({"maintain", "--wait"});
  EXPECT_EQ(good.status, 0) << good.err;
  // Compared as a whole, so the success message must be the only other line after the start.
  EXPECT_EQ(good.out, "maintenance started\nmaintenance finished (0 machines, 0 files), searching enabled\n");
  // The failed run counts as well as the good one.
  EXPECT_EQ(Field(Ctl({"status"}).out, "maintenance runs"), "2");
}

TEST_F(Unattended, StatusCountsMachinesPerStateAndNamesThePassedOverRecords) {
  StartConsole(kTimes);
  const auto text = Ctl({"status"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(console_->Err(), HasSubstr("MoravelSearch: ValidMachineMap.dat record 3: IpAddress has no terminator in "
                                         "its field; passed over\n"));
  // Each of the four records falls into one state: one without a name, one not indexed by flag,
  // one FTP site not listed and one passed over. The total of 4 includes the passed-over record.
  // The newline after each number keeps 1 from matching 10.
  for (const char* line : {"machines in map: 4\n", "machines without a name: 1\n", "machines not indexed by flag: 1\n",
                           "machines FTP site not listed: 1\n", "machines indexed: 0\n", "machines due: 0\n",
                           "machines offline: 0\n", "machines passed over: 1\n",
                           "passed over: ValidMachineMap.dat record 3: IpAddress has no terminator in its field; passed "
                           "over\n",
                           "ping service: stopped\n", "maintenance: idle\n", "search monitor: running\n"})
    EXPECT_THAT(text.out, HasSubstr(line));

  const auto json = Ctl({"status", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const std::string file = dir.File("status.json");
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before Python opens it.
  std::ofstream(file) << json.out;
  // A JSON parser reads it, and finds the fields a script asks for.
  const auto parsed = RunProgram({"python3", "-c",
                                  "import json,sys; s=json.load(open(sys.argv[1])); "
                                  "print(s['searching'], s['services']['search_monitor'], s['maintenance']['last'], "
                                  "s['machines']['no_name'], s['machines']['ftp_site_not_listed'], "
                                  "s['machines']['passed_over'], len(s['passed_over_records']))",
                                  file});
  // Output that is not valid JSON makes Python end with an error, and the message then shows the
  // text.
  EXPECT_EQ(parsed.status, 0) << parsed.err << json.out;
  // Python prints None for a JSON null: there has been no maintenance run yet, which is also why
  // searching is disabled.
  EXPECT_EQ(parsed.out, "disabled running None 1 1 1 1\n") << json.out;
  // The garbage record was never written into.
  std::string map;
  {
    std::ifstream in(dir.File("data/ValidMachineMap.dat"), std::ios::binary);
    map.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Record 3 begins at byte 3 * 116 = 348 with its 17-byte address field.
  EXPECT_EQ(map.substr(3 * 116, 17), std::string(17, '\x7f'));
}

TEST(EveryProgram, HelpVersionAndExitStatuses) {
  mvtest::TempDataDir dir;
  struct Program {
    std::string path;
    // Apart from the directory, these arguments must be valid. Otherwise the program would end
    // with 1 for bad use before it came to the missing directory, which gives 2.
    std::vector<std::string> withMissingDirectory;
  };
  const Program programs[] = {
      {MV_CONSOLE_BIN, {"--headless", "-d", "/no/such/dir"}},
      {MV_CTL_BIN, {"-d", "/no/such/dir", "status"}},
      {mvtest::ToolPath("mvmap"), {"-d", "/no/such/dir", "list"}},
      {mvtest::ToolPath("mvdump"), {"-d", "/no/such/dir", "ValidMachineMap.dat"}},
      {mvtest::ToolPath("mvsearch"), {"-d", "/no/such/dir", "song"}},
      {mvtest::ToolPath("mvsearchd/mvsearchd"), {"-d", "/no/such/dir", "--listen", "127.0.0.1:0"}},
  };
  for (const Program& program : programs) {
    // The bare file name, without its folder, is what the usage and version lines begin with.
    const std::string name = fs::path(program.path).filename().string();
    // Adds the program's name to any failure inside the loop, since the checks are the same for
    // all of them.
    SCOPED_TRACE(name);
    const auto help = RunProgram({program.path, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("Usage: " + name));
    EXPECT_THAT(help.out, HasSubstr("Exit status:\n  0  "));
    EXPECT_THAT(help.out, HasSubstr("\n  1  bad use"));
    EXPECT_THAT(help.out, HasSubstr("\n  2  a failure at run time"));
    EXPECT_THAT(help.out, HasSubstr("\n  3  searching is disabled"));
    for (const char* option : {"--version", "-V"}) {
      const auto version = RunProgram({program.path, option});
      EXPECT_EQ(version.status, 0);
      EXPECT_EQ(version.out, name + " (MoravelSearch 3.5 System Console) 3.5\n");
    }
    const auto bad = RunProgram({program.path, "--frobnicate"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_THAT(bad.err, HasSubstr("--frobnicate"));
    std::vector<std::string> argv = {program.path};
    argv.insert(argv.end(), program.withMissingDirectory.begin(), program.withMissingDirectory.end());
    const auto missing = RunProgram(argv);
    EXPECT_EQ(missing.status, 2) << missing.err;
    EXPECT_THAT(missing.err, HasSubstr("/no/such/dir"));
  }
}

// Fills the file system of path until a write fails for want of space.
void FillDisk(const std::string& path) {
  // Opened for appending, so a second call adds to the filler. Truncating it would give back the
  // space that the first call used up.
  std::ofstream filler(path, std::ios::binary | std::ios::app);
  const std::string block(4096, 'f');
  // Flushing after each block brings the write to the file system at once, so a lack of space ends
  // the loop here and does not hide in the stream's buffer.
  while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
  }
  struct statvfs st {};
  ASSERT_EQ(statvfs(path.c_str(), &st), 0);
  // The loop ends on any write error; this makes sure that the reason was a full disk.
  ASSERT_EQ(st.f_bavail, 0u);
}

// A full disk at start, on a small tmpfs of the test's own (a private mount namespace, root only).
// With the slots file of an earlier run the console starts and answers; without one it ends at
// once with the start-up status (its service unit does not restart on it) and a message naming the
// file and the system's reason.
TEST(FullDiskStart, TheConsoleStartsOrSaysWhyItCannotAndEnds) {
  // The parent only starts the isolated run and leaves. The mount below is made in the child,
  // where it stays out of the system's own mount table.
  if (!mvtest::InIsolatedChild()) {
    MV_SKIP_UNLESS_ROOT();
    mvtest::RunCurrentTestIsolated({});
    return;
  }
  mvtest::TempDataDir dir;
  dir.WriteMachineMap({mvtest::MakeMachine("127.0.0.1", "", 0, 0)});
  const std::string disk = dir.Path() + "-disk";
  fs::create_directory(disk);
  // One megabyte has room for the copied directory and the slots file, yet fills up quickly.
  ASSERT_EQ(mount("mvfulldisk", disk.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    // Runs on every way out of the test, including a failed ASSERT. The mount must go first,
    // because a directory in use as a mount point cannot be removed. The error_code form keeps
    // remove from throwing in a destructor.
    ~Unmount() {
      (void)umount(path.c_str());
      std::error_code ec;
      fs::remove(path, ec);
    }
  } unmount{disk};
  for (const char* file : {"moravel.ini", "data", "temp"}) fs::copy(dir.File(file), disk + "/" + file, fs::copy_options::recursive);
  const auto runConsole = [&] {
    return std::make_unique<ChildProcess>(std::vector<std::string>{MV_CONSOLE_BIN, "-d", disk, "--headless"},
                                          std::vector<std::pair<std::string, std::string>>{}, "/");
  };
  // True only if the console came up, answered a status request and ended with 0 after SIGTERM.
  const auto startsAndAnswers = [&](ChildProcess& console) {
    if (!console.Start()) return false;
    const bool listening = mvtest::WaitUntil([&] { return fs::exists(disk + "/" + kControlSocketFile); }, 20000);
    const bool answers = listening && RunProgram({MV_CTL_BIN, "-d", disk, "status"}, {}, 60000, "/").status == 0;
    console.Signal(SIGTERM);
    // Wait stands first, so the process is waited for even if it did not answer. With the operands
    // swapped, a silent console could still be running when the next one starts.
    return console.Wait(30000) == 0 && answers;
  };
  // A first run leaves its slots file; then the disk fills up.
  const auto first = runConsole();
  ASSERT_TRUE(startsAndAnswers(*first)) << first->Err();
  const std::string slots = disk + "/data/SearchMonitor.dat";
  // The file must have its full size before the disk fills up, because the next start depends on
  // finding it complete.
  ASSERT_EQ(fs::file_size(slots), 135680u);
  FillDisk(disk + "/filler");

  const auto full = runConsole();
  EXPECT_TRUE(startsAndAnswers(*full)) << full->Err();
  // The start on the full disk reused the file and neither shortened nor extended it.
  EXPECT_EQ(fs::file_size(slots), 135680u);

  // Removing the file frees its blocks, so the disk is filled again; otherwise the console would
  // have room to create a new one.
  fs::remove(slots);
  FillDisk(disk + "/filler");
  const auto refused = runConsole();
  ASSERT_TRUE(refused->Start());
  // No signal is sent this time: the console has to end by itself within 30 seconds.
  EXPECT_EQ(refused->Wait(30000), kMvExitStartup);
  EXPECT_THAT(refused->Err(),
              HasSubstr("Couldn't generate SearchMonitor.dat -- check paths. " + slots + ": No space left on device"));
}

}  // namespace

#endif
