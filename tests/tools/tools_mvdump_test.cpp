// mvdump through its command line, on the files of a real maintenance run (index pairs written by
// the indexers' writer, then compiled by the maintenance service of a running host) and on damaged
// copies of each kind: every problem is named with its file and byte offset, nothing crashes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apps/mvservicehost.h"
#include "mvtestenv.h"
#include "mvtoolrun.h"
#include "netutils/mvindexfiles.h"

using namespace mvtest;

namespace {

// Each file is stored with the offset that AddDirectory returned for its directory, so a directory
// has to be added before its names. A failed ASSERT leaves only this function, not the caller.
void WritePair(const char* machine, const std::vector<std::pair<std::string, std::vector<std::pair<std::string, uint32_t>>>>& dirs) {
  MvIndexFilePair pair;
  // An empty data directory name falls back to ".", the working directory that TempDataDir has
  // set.
  ASSERT_TRUE(pair.Open(MvHost().DataDirectory()[0] != '\0' ? MvHost().DataDirectory() : ".", machine, 17));
  for (const auto& [path, files] : dirs) {
    uint32_t offset = 0;
    ASSERT_TRUE(pair.AddDirectory(path.c_str(), &offset));
    for (const auto& [name, size] : files) pair.AddName(name.c_str(), offset, size);
  }
  pair.Finish();
}

// The tests share one finished maintenance run and only read its files; the damage cases work on
// copies.
class MvDumpTool : public ::testing::Test {
 protected:
  // The map, the exception file and the index pairs must be in place before the maintenance
  // service starts, since it compiles them. The service ends by itself, and the wait allows it 60
  // s.
  static void SetUpTestSuite() {
    dir = new TempDataDir;
    host = new MvServiceHost;
    dir->WriteMachineMap({MakeMachine("127.0.0.1", "PCONE", 1, 0), MakeMachine("127.0.0.2", "SITE", 2, 1)});
    dir->Write("data/MachineException.txt", "1\n127.0.0.2\nThe Site\n");
    // The sizes lead to the sums expected below: 1500 + 7 + 3 + 5 = 1515 bytes in 4 files for the
    // machine, and 1500 + 3 = 1503 in 2 files for music. "notes" has no extension and counts only
    // in the machine's totals.
    WritePair("PCONE", {{"\\\\PCONE\\pub\\", {{"song.mp3", 1500}, {"readme.txt", 7}}},
                        {"\\\\PCONE\\pub\\music\\", {{"Live.WAV", 3}, {"notes", 5}}}});
    // The name holds Latin-1 bytes, which are not valid UTF-8. The literal is split because the
    // "e" would otherwise be read as another digit of the hex escape.
    WritePair("SITE", {{"/", {{"x.zip", 6}}}, {"/pub/", {{"Gr\xF6\xDF" "e.txt", 4}}}});
    host->Timings() = ShortTimings();
    host->Start();
    host->StartService(SID_MAINT);
    WaitUntil([] { return !host->Service(SID_MAINT)->IsRunning(); }, 60000);
    host->Stop();  // the files stay as the run left them
  }
  static void TearDownTestSuite() {
    // The host goes first, while its data directory still exists.
    delete host;
    delete dir;
  }

  static TempDataDir* dir;
  static MvServiceHost* host;
};
TempDataDir* MvDumpTool::dir = nullptr;
MvServiceHost* MvDumpTool::host = nullptr;

TEST_F(MvDumpTool, PrintsEveryKindOfSoundFile) {
  // The expected offsets follow from the records. In PCONE.tmn a record takes the name's length
  // plus 9 bytes, so song.mp3 (17) and readme.txt (19) put Live.WAV at 36. In PCONE.tmd the first
  // path has 12 characters and a 0x00, so the second entry starts at 13.
  struct Case {
    std::string file;
    // Matched as substrings, so an entry may stop before fields that the case does not check, as
    // the one for record=1 of SearchMachineDB.dat does.
    std::vector<std::string> lines;  // each must be in the output
  } const cases[] = {
      {"PCONE.tmn",
       {"directory  offset=0  path=\\\\PCONE\\pub\\\n",
        "file  offset=0  name=song.mp3  size=1500  directory=0  path=\\\\PCONE\\pub\\\n",
        "file  offset=36  name=Live.WAV  size=3  directory=13  path=\\\\PCONE\\pub\\music\\\n",
        "entries=2  files=4  state=complete\n"}},
      {"SearchMachineDB.dat",
       {"machine  record=0  ip=127.0.0.1  name=PCONE  exception=  hasException=no  online=no  totalFiles=4  "
        "totalBytes=1515  mapIndex=0\n",
        "machine  record=1  ip=127.0.0.2  name=SITE  exception=The Site  hasException=yes",
        "machine-category  record=0  category=music  nameStart=0  dirStart=0  files=2  bytes=1503\n",
        "database  file="}},
      {"musicdir.dat",
       {"machine  name=PCONE  record=0  category=music  nameStart=0  dirStart=0\n",
        "directory  offset=0  path=\\\\PCONE\\pub\\  firstName=0\n",
        "directory  offset=18  path=\\\\PCONE\\pub\\music\\  firstName=17\n",
        "file  offset=17  name=Live.WAV  size=3  directory=18  path=\\\\PCONE\\pub\\music\\\n",
        "machines=1\n"}},
      {"music", {"machine  name=PCONE  record=0  category=music  nameStart=0  dirStart=0\n"}},
      {"docname.dat", {"name=Gr\xF6\xDF" "e.txt  size=4  directory=18  path=/pub/\n", "machines=2\n"}},
      {"Control.dat", {"control  searchingEnabled=0  dataDirectory=" + dir->Path() + "\n"}},
      {"SearchMonitor.dat", {"monitor  slots=256  inUse=0\n"}},
      {"ValidMachineMap.dat",
       {"machine  record=1  ip=127.0.0.2  hostName=  machineName=SITE  online=no  lastSeen=0  lastIndexed=0  "
        "scanFlag=2  mapIndex=1\n"}},
  };
  for (const Case& c : cases) {
    // The names carry no folder although the files lie in temp/index, data and data/search. The
    // tool has to find them from the working directory it inherits from the test.
    const ToolRun run = RunTool("mvdump", {c.file});
    EXPECT_EQ(run.status, 0) << c.file << "\n" << run.err << run.out;
    EXPECT_EQ(run.err, "") << c.file;
    for (const std::string& line : c.lines) EXPECT_NE(run.out.find(line), std::string::npos) << c.file << ": " << line << "\n" << run.out;
  }
}

TEST_F(MvDumpTool, JsonLinesForScripts) {
  const ToolRun run = RunTool("mvdump", {"--json", dir->File("temp/index/SITE.tmd")});
  ASSERT_EQ(run.status, 0) << run.err;
  // Offset 2 because the entry before it, "/", takes one character and its 0x00. In the same way
  // x.zip takes 5 + 9 bytes, which puts the next file at 14.
  EXPECT_NE(run.out.find("{\"kind\":\"directory\",\"offset\":2,\"path\":\"/pub/\"}\n"), std::string::npos) << run.out;
  // A byte that is not UTF-8 (a Latin-1 name) becomes the character of its number.
  EXPECT_NE(run.out.find("{\"kind\":\"file\",\"offset\":14,\"name\":\"Gr\xC3\xB6\xC3\x9F" "e.txt\",\"size\":4,"),
            std::string::npos)
      << run.out;
  size_t lines = 0;
  for (size_t pos = 0; pos < run.out.size(); ++lines) {
    const size_t end = run.out.find('\n', pos);
    // An ASSERT, as going on with npos would set pos back to 0 and repeat the loop without end.
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(run.out[pos], '{');
    EXPECT_EQ(run.out[end - 1], '}');
    pos = end + 1;
  }
  EXPECT_EQ(lines, 5u);  // two directories, two files, the pair
}

// Copies the run's files into a second directory with one of them damaged.
struct Damage {
  const char* what;
  std::string file;                                  // relative to the data directory
  // Gets the whole file as bytes and may change its length as well as its content.
  std::function<void(std::string&)> change;
  // Can differ from the damaged file: the "no end mark" case damages PCONE.tmn but dumps
  // PCONE.tmd, so the tool must check both halves of a pair.
  std::string dumped;                                // the name given to mvdump
  std::string message;                               // ": offset N: what" expected on stderr
};

TEST_F(MvDumpTool, NamesTheOffsetOfWhatIsWrong) {
  // Overwrites four bytes in place, lowest byte first: 4000 becomes A0 0F 00 00. The string must
  // already reach to at + 3.
  const auto put32 = [](std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  };
  // PCONE.tmn is 17 + 19 + 17 + 14 = 67 bytes long. Cutting 3 damages the last record, which
  // starts at 53, and 67 - 9 = 58 is the byte right after its name "notes". In musicname.dat,
  // Live.WAV starts at 17 and its directory offset at 17 + 9 = 26. Two records make 680 bytes in
  // SearchMachineDB.dat and 232 in ValidMachineMap.dat, so appended bytes are reported at those
  // offsets.
  const std::vector<Damage> cases = {
      {"name file cut", "temp/index/PCONE.tmn", [](std::string& s) { s.resize(s.size() - 3); }, "PCONE.tmn",
       ": offset 53: a record cut short"},
      {"no end mark", "temp/index/PCONE.tmn", [](std::string& s) { s[s.size() - 9] = '<'; }, "PCONE.tmd",
       ": offset 58: no end mark"},
      {"directory offset inside an entry", "temp/index/PCONE.tmn", [&](std::string& s) { put32(s, 9, 3); },
       "PCONE.tmn", ": offset 9: directory offset 3 is not the start of an entry"},
      {"directory file cut", "temp/index/PCONE.tmd", [](std::string& s) { s.pop_back(); }, "PCONE.tmd",
       ": offset 13: the last directory entry has no 0x00"},
      {"empty name file", "temp/index/SITE.tmn", [](std::string& s) { s.clear(); }, "SITE.tmn",
       ": offset 0: empty file"},
      {"partial database record", "data/SearchMachineDB.dat", [](std::string& s) { s += "1234567"; },
       "SearchMachineDB.dat", ": offset 680: a partial record of 7 bytes"},
      {"offsets disagree", "data/SearchMachineDB.dat", [&](std::string& s) { put32(s, 264, NoOffset); },
       "SearchMachineDB.dat", ": offset 0: record 0: NameStart and DirStart disagree"},
      {"total files", "data/SearchMachineDB.dat", [&](std::string& s) { put32(s, 232, 9); }, "SearchMachineDB.dat",
       ": offset 232: record 0: TotalFiles 9 is not the sum"},
      {"run without its directory record", "data/search/musicname.dat",
       [&](std::string& s) { put32(s, 26, 4000); }, "musicname.dat",
       ": offset 26: directory offset 4000 names no record"},
      {"directory record pointing elsewhere", "data/search/musicdir.dat", [&](std::string& s) { put32(s, 14, 5); },
       "musicdir.dat", ": offset 14: directory record names name record 5, but its run starts at 0"},
      {"category part without end", "data/search/musicname.dat", [](std::string& s) { s.resize(s.size() - 1); },
       "musicname.dat", "the machine's part ends without a record carrying '>'"},
      {"short control block", "data/Control.dat", [](std::string& s) { s.resize(100); }, "Control.dat",
       ": offset 100: the control block is 100 bytes, not 520"},
      {"searching byte", "data/Control.dat", [](std::string& s) { s[0] = 7; }, "Control.dat",
       ": offset 0: searching enabled byte is 7"},
      {"slot file size", "data/SearchMonitor.dat", [](std::string& s) { s.resize(1000); }, "SearchMonitor.dat",
       ": offset 1000: the slot file is 1000 bytes, not 135680"},
      {"slot origin", "data/SearchMonitor.dat",
       [](std::string& s) {
         // A slot has 135680 / 256 = 530 bytes, so slot 1 begins here. The 17 bytes after its
         // first one are filled without a zero among them.
         s[530] = 1;
         std::memset(s.data() + 531, 'o', 17);
       },
       "SearchMonitor.dat", ": offset 531: slot 1: origin has no terminator"},
      {"partial map record", "data/ValidMachineMap.dat", [](std::string& s) { s += "xx"; }, "ValidMachineMap.dat",
       ": offset 232: a partial record of 2 bytes"},
  };
  for (const Damage& c : cases) {
    // Made without the default files, so what it holds comes from the run. While it lives it is
    // the working directory, and so the tool's; dir->Read still works because it uses full paths.
    TempDataDir copy(false);
    for (const char* f : {"temp/index/PCONE.tmd", "temp/index/PCONE.tmn", "temp/index/SITE.tmd", "temp/index/SITE.tmn",
                          "data/SearchMachineDB.dat", "data/search/musicname.dat", "data/search/musicdir.dat",
                          "data/Control.dat", "data/SearchMonitor.dat", "data/ValidMachineMap.dat"})
      copy.Write(f, dir->Read(f));
    // The damage comes after the copying, which would otherwise write the sound bytes over it.
    std::string bytes = copy.Read(c.file);
    c.change(bytes);
    copy.Write(c.file, bytes);
    const ToolRun run = RunTool("mvdump", {c.dumped});
    // Status 2 stands for a file that is damaged or cannot be read, against 1 for bad use and 0
    // for a sound file.
    EXPECT_EQ(run.status, 2) << c.what << "\n" << run.out;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ":\n" << run.err;
    // The copy's path in the message shows that the tool read the damaged copy and not the suite's
    // own file.
    EXPECT_NE(run.err.find("mvdump: " + copy.Path() + "/"), std::string::npos) << c.what << ":\n" << run.err;
  }
}

// A missing argument, a file name of no known kind and an unknown option are all bad use.
// NOSUCH.tmd has a known ending, so it gets as far as being opened and fails there with status 2.
TEST_F(MvDumpTool, BadUseAndUnreadableFiles) {
  EXPECT_EQ(RunTool("mvdump", {}).status, 1);
  EXPECT_EQ(RunTool("mvdump", {"notes.txt"}).status, 1);
  EXPECT_EQ(RunTool("mvdump", {"--frobnicate", "Control.dat"}).status, 1);
  const ToolRun missing = RunTool("mvdump", {"NOSUCH.tmd"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("NOSUCH.tmd: No such file or directory"), std::string::npos) << missing.err;
  const ToolRun help = RunTool("mvdump", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: mvdump"), std::string::npos);
}

}  // namespace
