// mvmap through its command line: address forms, refusals, the records it writes, edits that keep
// what the console wrote, the rename into place under a reader's mapping, the console lock notice,
// import, list, a scan of loopback addresses with the project's own probe, and the login list check.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "apps/mvservicehost.h"
#include "mvisolation.h"
#include "mvnetbiosfake.h"
#include "mvtestenv.h"
#include "mvtoolrun.h"
#include "store/mvrecords.h"

using namespace mvtest;

namespace {

// The tests drive the mvmap program through RunTool and judge it by its exit status, its two
// output streams and the bytes it leaves in data/ValidMachineMap.dat. Status 0 means done, 1 a
// refused command line, and 2 a failure in the data or the surroundings. ReadMap copies that file
// into records and Addresses cuts them down to their address texts. The division in ReadMap drops
// an incomplete record at the end, so tests that care about the exact length or bytes compare the
// raw file. Tests that need a certain map first write one themselves, through MakeMachine or by an
// add.
std::vector<MachineMapRecord> ReadMap(const TempDataDir& dir) {
  const std::string bytes = dir.Read("data/ValidMachineMap.dat");
  std::vector<MachineMapRecord> records(bytes.size() / sizeof(MachineMapRecord));
  if (!records.empty()) std::memcpy(records.data(), bytes.data(), records.size() * sizeof(MachineMapRecord));
  return records;
}

// Keeps the order of the file, so a comparison with this list checks the positions of the machines
// as well as their presence.
std::vector<std::string> Addresses(const TempDataDir& dir) {
  std::vector<std::string> out;
  for (const MachineMapRecord& r : ReadMap(dir)) out.emplace_back(r.IpAddress);
  return out;
}

class MvMapTool : public ::testing::Test {
 protected:
  // The map is removed so that a first add has to create the file and numbers its records from 0.
  void SetUp() override { dir.Remove("data/ValidMachineMap.dat"); }
  TempDataDir dir;
};

TEST_F(MvMapTool, AddressFormsGiveTheirAddresses) {
  struct Case {
    std::vector<std::string> args;
    // An empty list stands for a form that must be refused: the loop then expects status 1 and no
    // records.
    std::vector<std::string> addresses;
  } const cases[] = {
      {{"10.0.0.7"}, {"10.0.0.7"}},
      {{"10.0.0.1-10.0.0.3"}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {{"10.0.0.254-2"}, {}},  // an end before the start is refused below
      {{"10.0.0.9-11"}, {"10.0.0.9", "10.0.0.10", "10.0.0.11"}},
      {{"192.168.1.0/30"}, {"192.168.1.1", "192.168.1.2"}},  // without network and broadcast
      {{"192.168.1.4/31"}, {"192.168.1.4", "192.168.1.5"}},
      {{"192.168.1.9/32"}, {"192.168.1.9"}},
      {{"10.255.255.255-10.0.0.1"}, {}},
      {{"172.16.0.1", "172.16.0.3-172.16.0.4"}, {"172.16.0.1", "172.16.0.3", "172.16.0.4"}},
  };
  for (const Case& c : cases) {
    // Each case needs an empty map, since the records of the case before would otherwise stay in
    // the list that is compared.
    dir.Remove("data/ValidMachineMap.dat");
    std::vector<std::string> args = {"add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = RunTool("mvmap", args);
    EXPECT_EQ(run.status, c.addresses.empty() ? 1 : 0) << c.args[0] << " " << run.err;
    EXPECT_EQ(Addresses(dir), c.addresses) << c.args[0];
  }
  dir.Remove("data/ValidMachineMap.dat");
  ASSERT_EQ(RunTool("mvmap", {"add", "10.20.0.0/24"}).status, 0);
  const std::vector<std::string> subnet = Addresses(dir);
  // A /24 holds 256 addresses; without .0 and .255, 254 remain.
  ASSERT_EQ(subnet.size(), 254u);
  EXPECT_EQ(subnet.front(), "10.20.0.1");
  EXPECT_EQ(subnet.back(), "10.20.0.254");
}

// Three adds build one map, so the numbering must run on from one command to the next. The flag is
// 1 by default, 2 with --ftp and 0 with --no-index.
TEST_F(MvMapTool, EveryRecordIsValid) {
  ASSERT_EQ(RunTool("mvmap", {"add", "10.0.0.1-2"}).status, 0);
  ASSERT_EQ(RunTool("mvmap", {"add", "10.0.0.3", "--ftp"}).status, 0);
  ASSERT_EQ(RunTool("mvmap", {"add", "10.0.0.4", "--no-index"}).status, 0);
  const std::vector<MachineMapRecord> records = ReadMap(dir);
  ASSERT_EQ(records.size(), 4u);
  // ReadMap would hide stray bytes at the end, so the length is checked by itself: 4 * 116 = 464
  // bytes.
  EXPECT_EQ(dir.Read("data/ValidMachineMap.dat").size(), 4u * 116);
  const int32_t flags[] = {1, 1, 2, 0};
  for (int n = 0; n < 4; ++n) {
    MachineMapRecord expected = MakeMachine(("10.0.0." + std::to_string(n + 1)).c_str(), "", flags[n], n);
    EXPECT_EQ(std::memcmp(&records[static_cast<size_t>(n)], &expected, sizeof expected), 0) << n;
  }
}

TEST_F(MvMapTool, RefusesBadAddressesAndDuplicatesWritingNothing) {
  ASSERT_EQ(RunTool("mvmap", {"add", "10.0.0.1-3"}).status, 0);
  // Each refused command is held against these bytes, so a command with one good and one bad part
  // may not write the good part.
  const std::string before = dir.Read("data/ValidMachineMap.dat");
  const std::vector<std::vector<std::string>> cases = {
      {"add", "10.0.0.2"},                // in the map already
      {"add", "10.0.0.0/30"},             // a subnet that holds one of them
      {"add", "10.0.0.9", "10.0.0.9"},    // twice in one command
      {"add", "10.0.0.010"},              // leading zero (the console would read it as octal)
      {"add", "10.0.0"},                  {"add", "10.0.0.256"},     {"add", "10.0.0.1 "},
      {"add", "host.lan"},                {"add", "0.1.2.3"},        {"add", "224.0.0.5"},
      {"add", "255.255.255.255"},         {"add", "10.0.0.0/33"},    {"add", "10.0.0.1/24"},
      {"add", "10.0.0.0/15"},             {"add", "10.0.0.5-300"},   {"add"},
      {"add", "10.0.0.9", "--ftp", "--no-index"},
      {"remove", "10.0.0.9"},             // not in the map
      {"set-flag", "10.0.0.1"},           {"set-flag", "10.0.0.1", "--ftp", "--normal"},
      {"list", "extra"},                  {"frobnicate"},            {},
      {"add", "10.0.0.9", "--timeout", "5"},
  };
  for (const auto& args : cases) {
    const ToolRun run = RunTool("mvmap", args);
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    EXPECT_EQ(run.status, 1) << shown << run.out << run.err;
    EXPECT_NE(run.err, "") << shown;
    EXPECT_EQ(dir.Read("data/ValidMachineMap.dat"), before) << shown;
  }
  // A data directory that is not there is a failure at run time, as for every program.
  const ToolRun missing = RunTool("mvmap", {"-d", "/no/such/dir", "list"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("/no/such/dir"), std::string::npos) << missing.err;
}

// Removing the middle record moves the third one from position 2 to 1. Only its index and, by
// set-flag, its flag may change; names, online state and times must survive both rewrites.
TEST_F(MvMapTool, EditsKeepWhatTheConsoleWroteAndRenumber) {
  MachineMapRecord a = MakeMachine("10.0.0.1", "ALPHA", 1, 0);
  MachineMapRecord b = MakeMachine("10.0.0.2", "BETA", 1, 1);
  MachineMapRecord c = MakeMachine("10.0.0.3", "GAMMA", 2, 2);
  std::strcpy(c.HostName, "gamma.lan");
  c.Online = 1;
  c.LastSeen = 1700000000;
  c.LastIndexed = 1700000100;
  dir.WriteMachineMap({a, b, c});
  ASSERT_EQ(RunTool("mvmap", {"remove", "10.0.0.2"}).status, 0);
  ASSERT_EQ(RunTool("mvmap", {"set-flag", "10.0.0.3", "--no-index"}).status, 0);
  const std::vector<MachineMapRecord> records = ReadMap(dir);
  ASSERT_EQ(records.size(), 2u);
  // The local copy gets the two changes that are expected, so the byte comparison below shows that
  // nothing else in the record differs.
  c.MapIndex = 1;
  c.ScanFlag = 0;
  EXPECT_EQ(std::memcmp(&records[0], &a, sizeof a), 0);
  EXPECT_EQ(std::memcmp(&records[1], &c, sizeof c), 0);

  const ToolRun list = RunTool("mvmap", {"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  char seen[32];
  const time_t t = 1700000000;
  tm local{};
  // The expected text is made in local time, as the list prints it, so the test does not depend on
  // the time zone it runs in.
  localtime_r(&t, &local);
  std::strftime(seen, sizeof seen, "%Y-%m-%d %H:%M:%S", &local);
  // The third machine has both times filled in above; the word never is there for the first one,
  // whose times were left unset.
  for (const std::string& part : {std::string("10.0.0.3"), std::string("gamma.lan"), std::string("GAMMA"),
                                  std::string(seen), std::string("no-index"), std::string("never")})
    EXPECT_NE(list.out.find(part), std::string::npos) << part << "\n" << list.out;
}

// Each record is built to end in one state. The first one is not marked online and yet counts as
// indexed, so a fresh index is looked at before the online state. The same holds for the missing
// name, the flag and the unlisted FTP site, whose records are not online either.
TEST_F(MvMapTool, ListShowsEachMachinesStateForTheIndexService) {
  const int32_t now = static_cast<int32_t>(time(nullptr));
  MachineMapRecord indexed = MakeMachine("10.0.0.1", "FRESH", 1, 0);
  // 60 seconds is well below 3600, so this machine is not due again.
  indexed.LastIndexed = now - 60;  // IndexRefresh of the test's moravel.ini: 3600
  MachineMapRecord due = MakeMachine("10.0.0.2", "OLD", 1, 1);
  due.Online = 1;
  MachineMapRecord offline = MakeMachine("10.0.0.3", "GONE", 1, 2);
  // Its index is 6 because it goes last in the vector below; an index that differs from the
  // position would make list end with status 2.
  MachineMapRecord site = MakeMachine("10.0.0.4", "LISTED", 2, 6);
  site.Online = 1;
  dir.Write("data/FtpSites.txt", "1\n10.0.0.4\nanonymous\n\n10.0.0.4\n21\n");
  const std::vector<MachineMapRecord> records = {indexed,
                                                 due,
                                                 offline,
                                                 MakeMachine("10.0.0.5", "", 1, 3),
                                                 MakeMachine("10.0.0.6", "QUIET", 0, 4),
                                                 MakeMachine("10.0.0.7", "UNLISTED", 2, 5),
                                                 site};
  dir.WriteMachineMap(records);
  const ToolRun list = RunTool("mvmap", {"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(" State\n"), std::string::npos) << list.out;
  const char* states[] = {"indexed", "due", "offline", "without a name", "not indexed by flag", "FTP site not listed", "due"};
  std::vector<std::string> lines;
  // Starts after the heading line and relies on a newline at the end of each line, the last one
  // included.
  for (size_t at = list.out.find('\n') + 1; at < list.out.size();) {
    const size_t end = list.out.find('\n', at);
    lines.push_back(list.out.substr(at, end - at));
    at = end + 1;
  }
  // Must stop the test on a mismatch, because the loop below uses the line number as an index into
  // states.
  ASSERT_EQ(lines.size(), std::size(states)) << list.out;
  for (size_t n = 0; n < lines.size(); ++n) {
    // The space in front keeps a state from matching the tail of a longer word.
    const std::string ending = std::string(" ") + states[n];
    EXPECT_EQ(lines[n].substr(lines[n].size() - ending.size()), ending) << lines[n];
  }
}

// A tool that wrote into the existing file would change what a process with a shared mapping sees
// in the middle of its work. The test plays that process and holds its mapping across one edit
// that grows the map and one that shrinks it.
TEST_F(MvMapTool, ReplacesTheMapByRenameUnderAReadersMapping) {
  ASSERT_EQ(RunTool("mvmap", {"add", "10.0.0.1-2"}).status, 0);
  const std::string path = dir.File("data/ValidMachineMap.dat");
  // The open descriptor and the mapping keep the old file alive after its name is gone. Its inode
  // number therefore cannot be given to a new file, which makes the comparison of inode numbers
  // below reliable.
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct stat before {};
  fstat(fd, &before);
  // Covers both records, 232 bytes. With MAP_SHARED a write into the same file would show up here;
  // a private mapping would not prove that.
  void* view = mmap(nullptr, 2 * 116, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(view, MAP_FAILED);

  ASSERT_EQ(RunTool("mvmap", {"add", "10.0.0.3"}).status, 0);
  ASSERT_EQ(RunTool("mvmap", {"remove", "10.0.0.1", "10.0.0.2"}).status, 0);
  // The reader's view is whole and unchanged; the name holds the new map in another file.
  const auto* records = static_cast<const MachineMapRecord*>(view);
  EXPECT_STREQ(records[0].IpAddress, "10.0.0.1");
  EXPECT_STREQ(records[1].IpAddress, "10.0.0.2");
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(Addresses(dir), std::vector<std::string>{"10.0.0.3"});
  EXPECT_EQ(ReadMap(dir)[0].MapIndex, 0);
  munmap(view, 2 * 116);
  close(fd);
  // Nothing is left beside the map.
  int files = 0;
  // Counts names that begin with ValidMachineMap, so a leftover such as ValidMachineMap.dat.new
  // would make it 2.
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("data")))
    files += entry.path().filename().string().rfind("ValidMachineMap", 0) == 0 ? 1 : 0;
  EXPECT_EQ(files, 1);
}

// What the tool asks of the kernel, seen from outside its process: the new map is flushed before
// its rename and the folder after it, so that a power cut leaves the old map or the whole new one.
TEST_F(MvMapTool, ReplacesTheMapDurably) {
  // A trial run on a harmless command: strace may be absent or tracing forbidden, and neither says
  // anything about mvmap.
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
  const std::string trace = dir.File("trace.txt");
  // The leak check of a sanitizer build cannot run under a tracer.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -e trace=fsync,rename,renameat,renameat2 -o " +
                              trace + " " +
                              mvtest::ToolPath("mvmap") + " add 10.0.0.1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> calls;
  std::istringstream lines(dir.Read("trace.txt"));
  const std::string map = dir.File("data/ValidMachineMap.dat");
  // With -y strace prints the path behind a descriptor in angle brackets, which ties each fsync to
  // its file; rename shows its paths in quotes. Lines about other files are passed over, so only
  // the three steps that matter enter the list.
  for (std::string line; std::getline(lines, line);) {
    if (line.find("fsync(") != std::string::npos && line.find("<" + map + ".new>") != std::string::npos)
      calls.push_back("fsync map.new");
    else if (line.find("rename") != std::string::npos && line.find("\"" + map + ".new\"") != std::string::npos)
      calls.push_back("rename map.new map");
    else if (line.find("fsync(") != std::string::npos && line.find("<" + dir.File("data") + ">") != std::string::npos)
      calls.push_back("fsync data");
  }
  // Comparing the whole list demands each step exactly once and in this order. A rename before the
  // first fsync could leave the name on a file whose contents had not reached the disk.
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync map.new", "rename map.new map", "fsync data"}))
      << dir.Read("trace.txt");
  EXPECT_EQ(Addresses(dir), std::vector<std::string>{"10.0.0.1"});
}

TEST_F(MvMapTool, SaysWhenARunningConsoleKeepsTheOldMap) {
  // The counterpart without a lock: the notice must not appear when no console runs.
  const ToolRun quiet = RunTool("mvmap", {"add", "10.0.0.1"});
  EXPECT_EQ(quiet.err.find("next start"), std::string::npos) << quiet.err;

  // What the console does at its start: an exclusive flock on its lock file, with its pid inside.
  const int fd = open(dir.File("data/MoravelConsole.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // A flock belongs to this open of the file, so the tool, which opens the file itself, meets it
  // as a foreign lock. LOCK_NB makes the test fail at once instead of waiting.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string pid = std::to_string(getpid()) + "\n";
  ASSERT_EQ(write(fd, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
  const ToolRun run = RunTool("mvmap", {"add", "10.0.0.2"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("a console (pid " + std::to_string(getpid()) + ") is running in " + dir.Path() +
                         ": the change takes effect at the console's next start"),
            std::string::npos)
      << run.err;
  // The tool only looked: the lock is still ours alone.
  EXPECT_EQ(Addresses(dir), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // Closing the descriptor gives up the lock, while the file and the pid in it stay. The next add
  // must be silent, so the lock decides and not the presence of the file.
  close(fd);
  EXPECT_EQ(RunTool("mvmap", {"add", "10.0.0.3"}).err.find("next start"), std::string::npos);
}

// The same with a console that really runs in the data directory.
TEST_F(MvMapTool, SaysWhenTheConsoleRunsHere) {
  // The map must exist before the host starts, so that the console has one machine mapped when the
  // second is added.
  ASSERT_EQ(RunTool("mvmap", {"add", "127.0.0.1"}).status, 0);
  MvServiceHost host;
  host.Timings() = ShortTimings();
  // The console runs inside the test process, which is why the notice must carry the test's own
  // pid.
  host.Start();
  const ToolRun run = RunTool("mvmap", {"add", "10.0.0.2"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("a console (pid " + std::to_string(getpid()) + ") is running in " + dir.Path() +
                         ": the change takes effect at the console's next start"),
            std::string::npos)
      << run.err;
  // The console keeps the map it mapped at its start; the file holds the new one.
  EXPECT_EQ(host.GetMachineMapCount(), 1u);
  EXPECT_EQ(Addresses(dir), (std::vector<std::string>{"127.0.0.1", "10.0.0.2"}));
  host.Stop();
}

TEST_F(MvMapTool, ImportsOneFormALine) {
  // The text mixes both line endings, a line that is only a comment, a comment after a range, a
  // blank line, leading spaces and a last line without a newline. It yields 3 + 2 + 1 = 6
  // addresses.
  dir.Write("hosts.txt", "# the lab\r\n10.1.0.1-3   # printers\r\n\r\n   10.2.0.0/30\n10.3.0.9");
  const ToolRun run = RunTool("mvmap", {"import", dir.File("hosts.txt"), "--ftp"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Addresses(dir), (std::vector<std::string>{"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.2.0.1", "10.2.0.2",
                                                      "10.3.0.9"}));
  // The option on the command line applies to every line of the file.
  for (const MachineMapRecord& r : ReadMap(dir)) EXPECT_EQ(r.ScanFlag, 2);

  dir.Write("bad.txt", "10.4.0.1\n10.4.0.2\nprinter.lan\n");
  const ToolRun bad = RunTool("mvmap", {"import", dir.File("bad.txt")});
  // The command line itself is in order, so a bad line in the file gives 2 and not 1.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find(dir.File("bad.txt") + ": line 3: "), std::string::npos) << bad.err;
  // The two good lines before the bad one may not be added: the map keeps its 6 records.
  EXPECT_EQ(ReadMap(dir).size(), 6u);
  const ToolRun missing = RunTool("mvmap", {"import", dir.File("none.txt")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("none.txt: No such file"), std::string::npos) << missing.err;
}

// Damage that leaves the meaning of the map in doubt stops both list and add. A wrong index is
// different: list reports it, but add may go on, since the position already says what the index
// has to be.
TEST_F(MvMapTool, MalformedMapIsReportedAndNotChanged) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
    int addStatus;
  };
  MachineMapRecord bad = MakeMachine("10.0.0.1", "", 1, 0);
  std::strcpy(bad.IpAddress, "10.0.0.01");
  MachineMapRecord good = MakeMachine("10.0.0.1", "", 1, 0);
  MachineMapRecord twice = MakeMachine("10.0.0.1", "", 1, 1);
  MachineMapRecord misplaced = MakeMachine("10.0.0.2", "", 1, 7);
  const auto bytes = [](std::vector<MachineMapRecord> records) {
    return std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(MachineMapRecord));
  };
  // Records are 116 bytes long, so the second begins at offset 116. MapIndex lies 112 bytes into
  // its record, hence 116 + 112 = 228. The index case must stay last, because the check after the
  // loop reads the file that its add leaves behind.
  const Case cases[] = {
      {"partial record", bytes({good}) + std::string(20, 'x'), "offset 116: a partial record of 20 bytes", 2},
      {"bad address", bytes({bad}), "offset 0: record 0: IpAddress is not a dotted IPv4 address", 2},
      {"duplicate", bytes({good, twice}), "offset 116: record 1: 10.0.0.1 is listed already in record 0", 2},
      {"map index", bytes({good, misplaced}), "offset 228: record 1: MapIndex is 7, not its position", 0},
  };
  for (const Case& c : cases) {
    dir.Write("data/ValidMachineMap.dat", c.bytes);
    // list has to run before add, since in the last case the add repairs the file and there would
    // be nothing left to report.
    const ToolRun list = RunTool("mvmap", {"list"});
    EXPECT_EQ(list.status, 2) << c.what;
    EXPECT_NE(list.err.find(c.message), std::string::npos) << c.what << ": " << list.err;
    const ToolRun add = RunTool("mvmap", {"add", "10.9.9.9"});
    EXPECT_EQ(add.status, c.addStatus) << c.what << ": " << add.err;
    if (c.addStatus != 0) {
      EXPECT_EQ(dir.Read("data/ValidMachineMap.dat"), c.bytes) << c.what;
    }
  }
  // A map index out of place is mended by any change.
  EXPECT_EQ(ReadMap(dir)[1].MapIndex, 1);
  // A duplicate can be removed.
  dir.Write("data/ValidMachineMap.dat", bytes({good, twice}));
  // remove takes out both records with this address and so accepts a map that add refuses;
  // otherwise the tool could not be used to mend it.
  EXPECT_EQ(RunTool("mvmap", {"remove", "10.0.0.1"}).status, 0);
  EXPECT_TRUE(ReadMap(dir).empty());
}

// A scan of 127.0.0.0/30 (127.0.0.1 and 127.0.0.2) in a network namespace of the test's own, with a
// hosts file of its own: both answer the echo and have names; the NetBIOS stand-in on 127.0.0.1
// names the first.
TEST_F(MvMapTool, ScanAddsTheMachinesThatAnswer) {
  // The test runs twice. The outer run needs root to make the namespace, starts this same test
  // again in a child inside it and returns; the child skips this block and does the scan.
  if (!InIsolatedChild()) {
    MV_SKIP_UNLESS_ROOT();
    TestNetns ns;
    ASSERT_TRUE(ns.Ok());
    RunCurrentTestIsolated({"127.0.0.1 localhost\n127.0.0.2 second.scan.lan\n", ns.Name()});
    return;
  }
  NetBiosResponderFake netbios;
  netbios.AnswerNames({{"SCANPC"}, {"WORKGROUP", 0x00, 0x8400}});
  // This machine is in the map before the scan, with a flag that the scan would not give, so a
  // record that was overwritten or added again would show.
  ASSERT_EQ(RunTool("mvmap", {"add", "127.0.0.2", "--ftp"}).status, 0);
  const ToolRun run = RunTool("mvmap", {"scan", "127.0.0.0/30", "--timeout", "500", "--attempts", "2"}, "",
                              {"MV_NETBIOS_PORT=" + std::to_string(netbios.Port())});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("127.0.0.1 answers: localhost SCANPC"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("127.0.0.2 answers; in the map already"), std::string::npos) << run.out;
  const std::vector<MachineMapRecord> records = ReadMap(dir);
  ASSERT_EQ(records.size(), 2u);
  // The new machine goes to the end, although its address is the lower one: existing records keep
  // their positions.
  EXPECT_STREQ(records[0].IpAddress, "127.0.0.2");
  EXPECT_EQ(records[0].ScanFlag, 2);  // left as it was
  EXPECT_STREQ(records[1].IpAddress, "127.0.0.1");
  EXPECT_STREQ(records[1].HostName, "localhost");
  EXPECT_STREQ(records[1].MachineName, "SCANPC");
  EXPECT_EQ(records[1].ScanFlag, 1);
  EXPECT_EQ(records[1].MapIndex, 1);
  // LastSeen is in seconds and set while the tool runs; the margin of a minute allows for a slow
  // machine.
  EXPECT_LE(std::abs(static_cast<long>(records[1].LastSeen) - static_cast<long>(time(nullptr))), 60);

  // add takes a single address, but scan refuses one, even where that address would answer.
  EXPECT_EQ(RunTool("mvmap", {"scan", "127.0.0.1"}).status, 1);        // a subnet is needed
  EXPECT_EQ(RunTool("mvmap", {"scan", "127.0.0.0/30", "--timeout", "0"}).status, 1);
}

}  // namespace

namespace {

TEST_F(MvMapTool, CheckLoginsNamesAccountsNeverPasswordsAndRefusesWhatTheConsoleWould) {
  // A count, then four lines an entry. The second line of the second entry is empty, so its
  // account is printed as bob alone, without the backslash that WG\alice has.
  const std::string list = "2\r\n10.0.0.5\r\nWG\r\nalice\r\nsecret-one\r\n*\r\n\r\nbob\r\nsecret-two\r\n";
  dir.Write("data/SmbLogins.txt", list);
  // Sets the mode outright, so that the good case does not hang on the mode that Write leaves.
  chmod(dir.File("data/SmbLogins.txt").c_str(), 0600);
  const ToolRun good = RunTool("mvmap", {"check-logins"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "10.0.0.5  WG\\alice\n*  bob\ndata/SmbLogins.txt: 2 entries, the console can use it\n");
  // Both streams are searched, since a password in an error message would be as bad as one in the
  // list.
  EXPECT_EQ((good.out + good.err).find("secret"), std::string::npos);

  chmod(dir.File("data/SmbLogins.txt").c_str(), 0644);
  const ToolRun open = RunTool("mvmap", {"check-logins"});
  EXPECT_EQ(open.status, 2);
  EXPECT_NE(open.err.find("has mode 0644, so it is not used: set its mode to 0600"), std::string::npos) << open.err;

  // The count promises three entries, but only one follows. The count and four lines make five, so
  // the first missing line is number 6, which would begin entry 2.
  dir.Write("data/SmbLogins.txt", "3\n10.0.0.5\nWG\nalice\nsecret-one\n");
  // The mode must be right again, or the tool would stop at the mode and not reach the contents.
  chmod(dir.File("data/SmbLogins.txt").c_str(), 0600);
  const ToolRun shortList = RunTool("mvmap", {"check-logins"});
  EXPECT_EQ(shortList.status, 2);
  EXPECT_NE(shortList.err.find("line 6: the list ends before the key of entry 2"), std::string::npos) << shortList.err;
  EXPECT_EQ((shortList.out + shortList.err).find("secret"), std::string::npos);

  dir.Remove("data/SmbLogins.txt");
  EXPECT_EQ(RunTool("mvmap", {"check-logins"}).status, 2);
  // The list is still absent here, yet the status is 1: the arguments are judged before the file
  // is looked for.
  EXPECT_EQ(RunTool("mvmap", {"check-logins", "extra"}).status, 1);
}

}  // namespace
