// A search front end in a process of its own maps the search machine database and the category
// databases through their shared names and reads them without pause while a maintenance run
// regenerates them: it survives, keeps a whole view of the old content, and sees the new content
// once it maps the names again. The same when the run cannot write the new database.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/mvservicehost.h"
#include "apps/mvshareddata.h"
#include "mvindexbytes.h"

using namespace mvtest;

namespace {

// The files the front end maps, by shared name (file in the data directory).
const std::vector<std::pair<std::string, std::string>> kMapped = {
    {"MV35_SearchMachineDB", "data/SearchMachineDB.dat"}, {"mv35_musicname", "data/search/musicname.dat"},
    {"mv35_musicdir", "data/search/musicdir.dat"},         {"mv35_docname", "data/search/docname.dat"},
    {"mv35_docdir", "data/search/docdir.dat"}};

// Maps every name, signals that it is ready, touches every page of every view until the stop file
// appears, checks that the old views never changed, then maps the names again and writes what it
// sees now, one hex line per file.
constexpr char kReader[] = R"(
import mmap, os, sys
names, ready, stop, out = sys.argv[1:5]
files = sys.argv[5:]
def map_all():
    views = []
    for name in files:
        with open(os.path.join(names, 'Global', name), 'rb') as f:
            views.append(mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ))
    return views
views = map_all()
before = [bytes(v[:]) for v in views]
open(ready, 'w').close()
passes = 0
while not os.path.exists(stop):
    for v in views:
        total = 0
        for i in range(0, len(v), 512):
            total += v[i]
        total += v[len(v) - 1]
    passes += 1
whole = all(bytes(v[:]) == b for v, b in zip(views, before))
again = map_all()
with open(out, 'w') as f:
    f.write('%d %d\n' % (passes, 1 if whole else 0))
    for v in again:
        f.write(bytes(v[:]).hex() + '\n')
)";

class FrontEndReader {
 public:
  explicit FrontEndReader(const TempDataDir& dir) : dir_(dir) {
    dir.Write("reader.py", kReader);
    std::vector<std::string> args = {"/usr/bin/python3", dir.File("reader.py"), dir.File("names"),
                                     dir.File("ready"), dir.File("stop"), dir.File("seen")};
    for (const auto& [name, file] : kMapped) args.push_back(name);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~FrontEndReader() {
    if (pid_ > 0 && !waited_) {
      dir_.Write("stop", "");
      (void)Wait();
    }
  }
  bool WaitUntilReady() const { return WaitUntil([&] { return dir_.Exists("ready"); }, 20000); }
  // Tells the reader to stop and returns its wait status.
  int Stop() {
    dir_.Write("stop", "");
    return Wait();
  }
  // The reader's report: passes, whether the old views stayed whole, then each file's new content.
  std::vector<std::string> Report() const {
    std::istringstream in(dir_.Read("seen"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  int Wait() {
    int status = 0;
    waited_ = true;
    return waitpid(pid_, &status, 0) == pid_ ? status : -1;
  }
  const TempDataDir& dir_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

class MaintFrontEndTest : public ::testing::Test {
 protected:
  MaintFrontEndTest() : fx({MakeMachine("10.0.0.1", "PC1", 1, 0), MakeMachine("10.0.0.2", "PC2", 1, 1)}) {
    fx.WriteIndex("PC1", DirEntry("\\\\PC1\\music\\") + DirEntry("\\\\PC1\\docs\\"),
                  NameRec("a.mp3", 0, 100) + NameRec("b.txt", 13, 200, '>'));
    fx.host.SetPanelHost(&panels);
    fx.Start();
    fx.host.Timings().maintCompileWaitMs = 200;  // the reader reads on through a longer run
    RunMaintenance();  // the first databases, which the front end maps
  }
  void RunMaintenance() {
    panels.Panel(0).Clear();
    fx.host.StartService(SID_MAINT);
    ASSERT_TRUE(WaitUntil([&] { return !fx.host.Service(SID_MAINT)->IsRunning(); }, 30000));
  }
  // A second machine is indexed, and a run fails because the file name taken (a new file of the
  // run's) is a directory, while a front end reads on: it must survive.
  void FailARunWhileAReaderReads(const std::string& taken) {
    oldFiles = FilesNow();
    FrontEndReader reader(fx.dir);
    ASSERT_TRUE(reader.WaitUntilReady());
    fx.WriteIndex("PC2", DirEntry("\\\\PC2\\s\\"), NameRec("c.mp3", 0, 300) + NameRec("d.txt", 0, 400, '>'));
    std::filesystem::create_directory(fx.dir.File(taken));
    RunMaintenance();
    panelText = panels.Panel(0).Text();
    const int status = reader.Stop();
    ASSERT_TRUE(WIFEXITED(status)) << "the front end was killed by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    readerReport = reader.Report();
    ASSERT_EQ(readerReport.size(), 1 + kMapped.size());
  }
  // After a failed run: the oldFiles views stayed whole, the files a front end maps by name again are
  // the oldFiles ones, and searching goes on over them, which the console has mapped again.
  void ExpectTheOldDatabasesInUse() {
    EXPECT_NE(panelText.find("&R&*&0& Maintenance stopped: the Search Machine DB and the category databases stay as they "
                        "were\n"),
              std::string::npos)
        << panelText;
    EXPECT_EQ(panelText.find("completed successfully"), std::string::npos) << panelText;
    EXPECT_EQ(readerReport[0].back(), '1');
    EXPECT_EQ(FilesNow(), oldFiles);
    for (size_t i = 0; i < kMapped.size(); ++i) EXPECT_EQ(readerReport[1 + i], oldFiles[i]) << kMapped[i].second;
    EXPECT_TRUE(LoadSearchingEnabled(*fx.host.GetControlBlock()));
    ASSERT_EQ(fx.host.GetSearchMachineCount(), 1u);
    EXPECT_STREQ(fx.host.GetSearchMachineRecord(0)->MachineName, "PC1");
    EXPECT_EQ(fx.host.GetSearchMachineRecord(0)->CategoryFiles[SC_MUSIC], 1);
  }
  std::vector<std::string> FilesNow() const {
    std::vector<std::string> files;
    for (const auto& [name, file] : kMapped) files.push_back(Hex(fx.dir.Read(file)));
    return files;
  }

  MaintHostFixture fx;
  RecordingPanelHost panels;
  std::vector<std::string> oldFiles;      // the files before a failed run
  std::string panelText;                  // the maintenance panel after it
  std::vector<std::string> readerReport;  // the front end's report
};

TEST_F(MaintFrontEndTest, AReaderSurvivesARunAndSeesTheNewDatabasesWhenItMapsThemAgain) {
  const std::vector<std::string> old = FilesNow();
  FrontEndReader reader(fx.dir);
  ASSERT_TRUE(reader.WaitUntilReady());
  // A second machine is indexed: every file the reader maps changes.
  fx.WriteIndex("PC2", DirEntry("\\\\PC2\\s\\"), NameRec("c.mp3", 0, 300) + NameRec("d.txt", 0, 400, '>'));
  RunMaintenance();
  ASSERT_NE(panels.Panel(0).Text().find("Maintenance completed successfully"), std::string::npos)
      << panels.Panel(0).Text();
  const int status = reader.Stop();
  ASSERT_TRUE(WIFEXITED(status)) << "the front end was killed by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::vector<std::string> report = reader.Report();
  ASSERT_EQ(report.size(), 1 + kMapped.size());
  EXPECT_NE(report[0].substr(0, 2), "0 ") << "the reader never read";
  EXPECT_EQ(report[0].back(), '1') << "the old views changed under the reader";
  const std::vector<std::string> now = FilesNow();
  for (size_t i = 0; i < kMapped.size(); ++i) {
    EXPECT_NE(now[i], old[i]) << kMapped[i].second;
    EXPECT_EQ(report[1 + i], now[i]) << kMapped[i].second;
  }
  EXPECT_EQ(fx.host.GetSearchMachineCount(), 2u);
  for (const auto& [name, file] : kMapped) EXPECT_FALSE(fx.dir.Exists(file + ".new")) << file;
}

TEST_F(MaintFrontEndTest, ARunThatCannotWriteTheDatabaseLeavesTheOldDatabasesWhole) {
  // The new database cannot be created: its name is taken by a directory.
  ASSERT_NO_FATAL_FAILURE(FailARunWhileAReaderReads("data/SearchMachineDB.dat.new"));
  EXPECT_NE(panelText.find("&R&*&0& Couldn't create the Search Machine DB: "), std::string::npos) << panelText;
  EXPECT_EQ(panelText.find("Compiling"), std::string::npos) << panelText;
  ExpectTheOldDatabasesInUse();
}

TEST_F(MaintFrontEndTest, ARunWhoseCompileFailsKeepsTheOldDatabaseBesideTheOldCategories) {
  // PC2 gets a record in the new database, but the category files cannot be made: a name of the
  // twelve is taken by a directory.
  ASSERT_NO_FATAL_FAILURE(FailARunWhileAReaderReads("data/search/musicname.dat.new"));
  EXPECT_NE(panelText.find("&R&*&0& Couldn't create category database musicname.dat: Is a directory\n"
                           "&R&*&0& Maintenance stopped: "),
            std::string::npos)
      << panelText;
  EXPECT_FALSE(fx.dir.Exists("data/SearchMachineDB.dat.new"));
  ExpectTheOldDatabasesInUse();
  EXPECT_FALSE(fx.dir.Exists("data/SearchMachineDB.dat.old"));

  // Every record of the database a front end finds points into the category files it finds.
  const std::string database = Unhex(readerReport[1]);
  ASSERT_EQ(database.size() % sizeof(SearchMachineRecord), 0u);
  ASSERT_GT(database.size(), 0u);
  const std::pair<int, size_t> categories[] = {{SC_MUSIC, 2}, {SC_DOC, 4}};  // category, its name file's line
  for (size_t at = 0; at < database.size(); at += sizeof(SearchMachineRecord)) {
    SearchMachineRecord record;
    std::memcpy(&record, database.data() + at, sizeof record);
    for (const auto& [category, line] : categories) {
      const size_t nameSize = readerReport[line].size() / 2, dirSize = readerReport[line + 1].size() / 2;
      EXPECT_TRUE(record.NameStart[category] == NoOffset || record.NameStart[category] < nameSize) << record.MachineName;
      EXPECT_TRUE(record.DirStart[category] == NoOffset || record.DirStart[category] < dirSize) << record.MachineName;
    }
  }
}

}  // namespace
