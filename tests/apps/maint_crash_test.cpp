// A maintenance run killed (SIGKILL) at chosen moments, then a console started again in the same
// data directory: it serves one whole generation of the search databases (the previous or the new
// one, as the independent reader of the category files sees them) or keeps searching disabled and
// says so, and leaves nothing of the cut run behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "apps/mvapmaint/mvgeneration.h"
#include "apps/mvcontrolserver.h"
#include "apps/mvservicehost.h"
#include "apps/mvshareddata.h"
#include "mvcategorycheck.h"
#include "mvindexbytes.h"

using namespace mvtest;

namespace {

void ShortenTimings(MvServiceHost& host) {
  host.Timings().stopWaitMs = 1;
  host.Timings().monitorPollMs = 5;
  host.Timings().maintPollMs = 5;
  host.Timings().maintCompileWaitMs = 0;
}

// One whole maintenance run of a console in this process.
void RunMaintenanceHere() {
  MvServiceHost host;
  ShortenTimings(host);
  host.Start();
  host.StartService(SID_MAINT);
  ASSERT_TRUE(WaitUntil([&] { return !host.Service(SID_MAINT)->IsRunning(); }, 30000));
}

class MaintCrashTest : public ::testing::Test {
 protected:
  MaintCrashTest() {
    dir.WriteMachineMap({MakeMachine("10.0.0.1", "PC1", 1, 0), MakeMachine("10.0.0.2", "PC2", 1, 1),
                         MakeMachine("10.0.0.3", "PC3", 1, 2)});
  }
  // The index files of the previous generation: PC1 and PC2.
  void IndexPrevious() const {
    WriteIndex("PC1", "\\\\PC1\\music\\", {"a.mp3", "b.mp3", "c.txt", "d.jpg"});
    WriteIndex("PC2", "\\\\PC2\\films\\", {"e.avi", "f.zip"});
    dir.Remove("temp/index/PC3.tmd");
    dir.Remove("temp/index/PC3.tmn");
  }
  // The index files of the new one (over the previous ones): PC1 changed, PC3 indexed for the first time.
  void IndexNew() const {
    WriteIndex("PC1", "\\\\PC1\\songs\\", {"g.mp3", "h.doc"});
    WriteIndex("PC3", "\\\\PC3\\pub\\", {"i.mp3", "j.mp3", "k.png", "l.exe", "m.r01"});
  }
  void WriteIndex(const std::string& machine, const std::string& path, const std::vector<std::string>& names) const {
    std::string tmn;
    for (size_t n = 0; n < names.size(); ++n)
      tmn += NameRec(names[n], 0, static_cast<uint32_t>(100 + n), n + 1 == names.size() ? '>' : '<');
    dir.Write("temp/index/" + machine + ".tmd", DirEntry(path));
    dir.Write("temp/index/" + machine + ".tmn", tmn);
  }

  // Starts a maintenance run in a console process of its own and kills it once cut() holds.
  void KillARunWhen(const std::function<bool()>& cut) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      {
        MvServiceHost host;
        ShortenTimings(host);
        host.Timings().maintCompileWaitMs = 300;
        host.Timings().maintSwitchStepMs = 150;
        host.Start();
        host.StartService(SID_MAINT);
        while (host.Service(SID_MAINT)->IsRunning()) usleep(1000);
        // A run that got through before the kill waits for it here, as a console would run on.
        for (;;) pause();
      }
    }
    const bool reached = WaitUntil(cut, 30000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(reached) << "the run never reached the moment";
  }

  // What a console started now serves: the generation's files, or none (searching disabled).
  struct Restart {
    bool searching = false;
    std::set<CompiledFile> files;
    std::string panel;
    std::string status;
  };
  Restart StartAgain() {
    Restart r;
    RecordingPanelHost panels;
    MvServiceHost host;
    ShortenTimings(host);
    host.SetPanelHost(&panels);
    host.Start();
    r.searching = LoadSearchingEnabled(*host.GetControlBlock());
    if (r.searching) r.files = ReadGeneration(dir);
    r.panel = panels.Panel(0).Text();
    r.status = MvControlReply(host, "status");
    host.Stop();
    host.SetPanelHost(nullptr);
    return r;
  }
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const char* folder : {"data", "data/search"})
      for (const auto& entry : std::filesystem::directory_iterator(dir.File(folder))) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".new") || name.ends_with(".old")) found.push_back(name);
      }
    return found;
  }

  TempDataDir dir;
};

bool Has(const TempDataDir& dir, const std::string& file) { return dir.Exists(file); }
bool JournalSays(const TempDataDir& dir, const std::string& state) {
  return dir.Exists(kMaintenanceStatePath) && dir.Read(kMaintenanceStatePath).find("\n" + state + "\n") != std::string::npos;
}

TEST_F(MaintCrashTest, EveryRestartServesOneWholeGenerationAndLeavesNothingBehind) {
  IndexPrevious();
  IndexNew();
  ASSERT_NO_FATAL_FAILURE(RunMaintenanceHere());
  const std::set<CompiledFile> fresh = ReadGeneration(dir);
  IndexPrevious();
  ASSERT_NO_FATAL_FAILURE(RunMaintenanceHere());
  const std::set<CompiledFile> previous = ReadGeneration(dir);
  ASSERT_EQ(previous.size(), 6u);
  ASSERT_EQ(fresh.size(), 9u);

  struct Moment {
    const char* what;
    std::function<bool()> cut;
    bool expectNew;
    const char* line;  // what the restart says in the maintenance panel
  };
  const char* const dropped =
      "&R&*&0& The last maintenance run did not reach its switch: its new databases were removed, the previous ones "
      "stay\n";
  const char* const finished =
      "&R&*&0& Finished the switch to the search databases of the last maintenance run, which a stop cut\n";
  std::chrono::steady_clock::time_point switchSeen{};
  bool switching = false;
  auto switchingFor = [&](int ms) {
    if (!JournalSays(dir, "switching")) return false;
    if (!switching) switchSeen = std::chrono::steady_clock::now();
    switching = true;
    return std::chrono::steady_clock::now() - switchSeen >= std::chrono::milliseconds(ms);
  };
  const Moment moments[] = {
      {"while the new database is written", [&] { return Has(dir, "data/SearchMachineDB.dat.new"); }, false, dropped},
      {"while the category files are written",
       [&] { return Has(dir, "data/search/musicname.dat.new") && !JournalSays(dir, "switching"); }, false, dropped},
      {"as the switch begins", [&] { return switchingFor(0); }, true, finished},
      // The switch pauses 150 ms between two of its thirteen renames.
      {"in the middle of the switch", [&] { return switchingFor(700); }, true, finished},
      {"after the switch", [&] { return (switchingFor(10000) || switching) && JournalSays(dir, "whole"); }, true, ""},
  };
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.what);
    IndexPrevious();
    ASSERT_NO_FATAL_FAILURE(RunMaintenanceHere());
    ASSERT_EQ(ReadGeneration(dir), previous);
    IndexNew();
    switching = false;
    ASSERT_NO_FATAL_FAILURE(KillARunWhen(moment.cut));

    const Restart r = StartAgain();
    ASSERT_TRUE(r.searching) << r.panel;
    EXPECT_EQ(r.files, moment.expectNew ? fresh : previous);
    EXPECT_EQ(r.panel, moment.line);
    EXPECT_NE(r.status.find("search databases: whole\n"), std::string::npos) << r.status;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    EXPECT_TRUE(JournalSays(dir, "whole"));
  }
}

TEST_F(MaintCrashTest, ASetThatLostAFileKeepsSearchingDisabledAndSaysWhy) {
  IndexPrevious();
  ASSERT_NO_FATAL_FAILURE(RunMaintenanceHere());
  dir.Remove("data/search/moviedir.dat");
  const Restart r = StartAgain();
  EXPECT_FALSE(r.searching);
  EXPECT_NE(r.panel.find("&R&*&0& The search databases are not one whole generation (data/search/moviedir.dat: No "
                         "such file or directory): searching stays disabled until a maintenance run completes\n"),
            std::string::npos)
      << r.panel;
  EXPECT_NE(r.status.find("search databases: incomplete: data/search/moviedir.dat"), std::string::npos) << r.status;

  // The next whole run mends it.
  ASSERT_NO_FATAL_FAILURE(RunMaintenanceHere());
  EXPECT_TRUE(StartAgain().searching);
}

TEST_F(MaintCrashTest, ARunWithoutTheIndexFolderDoesNotStart) {
  IndexPrevious();
  ASSERT_NO_FATAL_FAILURE(RunMaintenanceHere());
  const std::set<CompiledFile> previous = ReadGeneration(dir);
  RecordingPanelHost panels;
  MvServiceHost host;
  ShortenTimings(host);
  host.SetPanelHost(&panels);
  host.Start();
  // The folder goes while the console runs (the start-up refuses a data directory without it).
  std::filesystem::remove_all(dir.File("temp/index"));
  host.StartService(SID_MAINT);
  ASSERT_TRUE(WaitUntil([&] { return !host.Service(SID_MAINT)->IsRunning(); }, 30000));
  EXPECT_EQ(panels.Panel(0).Text(),
            "&R&*&0& Maintenance not started: " + dir.File("temp/index") + ": No such file or directory\n");
  EXPECT_TRUE(LoadSearchingEnabled(*host.GetControlBlock()));
  host.Stop();
  host.SetPanelHost(nullptr);
  EXPECT_EQ(ReadGeneration(dir), previous);
}

}  // namespace
