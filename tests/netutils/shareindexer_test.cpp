// One machine's crawl into its index files, against a real smbd on loopback and small fakes for
// the faults a real server does not show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/mvconsolelog.h"
#include "apps/mvindexservice.h"
#include "apps/mvservicehost.h"
#include "mvsamba.h"
#include "mvtestenv.h"
#include "netutils/mvindexfiles.h"
#include "netutils/mvshareindexer.h"
#include "platform/clock.h"
#include "platform/shutdown_wait.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// The clock that the tests install always returns this value, so LastIndexed can be compared for
// equality after a run. Tests that must see LastIndexed kept set it to 5 first, which cannot be
// mistaken for it.
constexpr int32_t kNow = 1700000000;
int32_t FixedNow() { return kNow; }

// Collects what a run prints as one string, with the colour codes such as &g& left as they are, so
// expected texts must contain them too.
struct TextSink : ConsoleSink {
  void Print(const char* text) override { text_ += text; }
  void Clear() override { text_.clear(); }
  std::string text_;
};

// The index files' number format, lowest byte first: Le32(1000) is E8 03 00 00. Expected files are
// put together from it byte by byte, so the comparison does not depend on the byte order of the
// test machine.
std::string Le32(uint32_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
}

// Gives each test a data directory and console of its own, a fixed clock, an echo that finds every
// machine online and a short SMB time limit. Clock and index settings are shared by the whole
// process, so a test may change them freely only because TearDown puts them back.
class ShareIndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mvtest::UseSambaClientHome();
    // The call hands back the source it replaces. TearDown needs that value to undo the change for
    // tests outside this fixture.
    previousClock_ = mvplat::SetTimeSourceForTests(FixedNow);
    ShareIndexSettings().echo = [](const char*) { return true; };
    ShareIndexSettings().smbTimeoutMs = 3000;
  }
  void TearDown() override {
    mvplat::SetTimeSourceForTests(previousClock_);
    // Assigning a fresh object resets all settings at once, including a port, echo or session
    // factory that the test itself put in.
    ShareIndexSettings() = MvShareIndexSettings{};
  }
  // Runs one crawl under the record's own name, so the files are temp/index/NAME.tmd and NAME.tmn
  // in the test's directory. True does not prove that files were written: a stopped run, a
  // shut-down and an enumeration that cannot open return true as well, with LastIndexed unchanged.
  bool Run(MachineMapRecord& record) {
    return IndexMachine(console_, record, record.MachineName, dir_.Path().c_str());
  }

  mvtest::TempDataDir dir_{false};
  TextSink console_;
  mvplat::TimeSource previousClock_ = nullptr;
};

// A server with nested directories, spaces, non-ASCII names, hidden names, an empty share, a
// share that refuses guests, a printer share and a directory whose children are too deep to queue.
class ShareIndexerSamba : public ShareIndexerTest {
 protected:
  // Builds one server for the whole suite. The tests only read its shares and each writes into its
  // own dir_, so they do not affect one another. The order of the AddShare calls matters, since
  // the expected directory file and trace list the shares in that order.
  static void SetUpTestSuite() {
    mvtest::UseSambaClientHome();
    smb_ = new mvtest::SambaServer;
    const std::string pub = smb_->AddShare("pub");
    // The escapes are the UTF-8 bytes of a name with two accented letters. They must come out of
    // the crawl unchanged, as the expected files hold the same bytes.
    fs::create_directories(pub + "/sub dir/\xC3\xA9t\xC3\xA9");
    fs::create_directories(pub + "/.git/objects");
    std::ofstream(pub + "/a.txt") << "hello";
    std::ofstream(pub + "/.hidden") << "h";
    std::ofstream(pub + "/.git/config") << "c";
    std::ofstream(pub + "/sub dir/b c.bin") << std::string(1000, 'x');
    // 4 GiB + 7 bytes, sparse: recorded as 7.
    std::ofstream(pub + "/sub dir/\xC3\xA9t\xC3\xA9/big.iso").close();
    // The result is kept in a flag that SetUp asserts. Without it, a file system that cannot make
    // a file of this size would show up only as a puzzling size in the .tmn comparison.
    if (truncate((pub + "/sub dir/\xC3\xA9t\xC3\xA9/big.iso").c_str(), (1LL << 32) + 7) != 0) sparseFailed_ = true;
    smb_->AddShare("empty");
    smb_->AddShare("locked", mvtest::SambaShare::RefusesGuests);
    smb_->AddShare("printer", mvtest::SambaShare::Printer);
    const std::string deep = smb_->AddShare("deep");
    // The 240-character name sits at the edge of the path limit. For SRV1 the directory's path has
    // 12 + 240 + 1 = 253 characters and is still walked, while "xyz\" below it would make 257 and
    // is skipped. A longer machine or share name would shift both numbers.
    fs::create_directories(deep + "/" + std::string(240, 'd') + "/xyz");
    std::ofstream(deep + "/" + std::string(240, 'd') + "/f") << "ff";
    const std::string dots = smb_->AddShare("dots");  // only hidden names
    fs::create_directories(dots + "/.cache/inner");
    std::ofstream(dots + "/.profile") << "p";
    // Start comes after all shares and their contents are in place. Its result is only stored
    // here; SetUp turns a failure into a skip of each test.
    started_ = smb_->Start();
  }
  static void TearDownTestSuite() {
    delete smb_;
    smb_ = nullptr;
  }
  void SetUp() override {
    // Without a running smbd the test is skipped, not failed, and the server's own reason is
    // shown.
    if (!started_) GTEST_SKIP() << smb_->Error();
    ASSERT_FALSE(sparseFailed_);
    ShareIndexerTest::SetUp();
    ShareIndexSettings().smbPort = smb_->Port();
  }
  // Static because gtest makes a new fixture object for each test, while the server has to outlive
  // them all.
  static mvtest::SambaServer* smb_;
  static bool started_;
  static bool sparseFailed_;
};
mvtest::SambaServer* ShareIndexerSamba::smb_ = nullptr;
bool ShareIndexerSamba::started_ = false;
bool ShareIndexerSamba::sparseFailed_ = false;

// Compares both index files and the whole console text exactly, so a change in walking order,
// record format or wording shows up here first.
TEST_F(ShareIndexerSamba, WalksEveryShareBreadthFirstIntoExactIndexFiles) {
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "SRV1", 1, 0);
  record.LastIndexed = 5;
  ASSERT_TRUE(Run(record)) << console_.text_;
  EXPECT_EQ(record.LastIndexed, kNow);

  const std::string deepDir = "\\\\SRV1\\deep\\" + std::string(240, 'd') + "\\";
  // The directories in the order they are listed: first the shares, then what lies below them,
  // level by level. "locked" and "printer" are missing because a directory whose listing fails
  // gets no entry, and the hidden directories because they are not walked.
  const std::string dirs[] = {"\\\\SRV1\\pub\\",          "\\\\SRV1\\empty\\",
                              "\\\\SRV1\\deep\\",         "\\\\SRV1\\dots\\",
                              "\\\\SRV1\\pub\\sub dir\\", deepDir,
                              "\\\\SRV1\\pub\\sub dir\\\xC3\xA9t\xC3\xA9\\"};
  std::string tmd;
  // A record points to its directory by the byte offset of that entry in the .tmd file. Each entry
  // ends with a NUL, so "\\SRV1\pub\" takes 11 + 1 bytes and the second entry starts at 12, the
  // third at 12 + 14 = 26.
  uint32_t offsets[7];
  for (int i = 0; i < 7; ++i) {
    offsets[i] = static_cast<uint32_t>(tmd.size());
    tmd += dirs[i] + '\0';
  }
  EXPECT_EQ(dir_.Read("temp/index/SRV1.tmd"), tmd);
  // A record is the name, a separator, the directory's offset and the file size. The separator is
  // '<' while more records follow and '>' on the last one. The hidden files have no record, and
  // big.iso keeps only the low 32 bits of its size.
  const std::string tmn = "a.txt<" + Le32(offsets[0]) + Le32(5) + "b c.bin<" + Le32(offsets[4]) + Le32(1000) + "f<" +
                          Le32(offsets[5]) + Le32(2) + "big.iso>" + Le32(offsets[6]) + Le32(7);
  EXPECT_EQ(dir_.Read("temp/index/SRV1.tmn"), tmn);

  // A "(dir)" line is printed when a directory is queued, not when it is listed. That is why all
  // six shares come first, "locked" fails only after "sub dir" has been queued from "pub", and the
  // skipped "xyz" comes last, when its parent is listed.
  const std::string trace = "&b&\\\\SRV1: \n"
                            "  &g&Guest Connection Accepted\n"
                            "  &g&(dir)&0& \\\\SRV1\\pub\\\n"
                            "  &g&(dir)&0& \\\\SRV1\\empty\\\n"
                            "  &g&(dir)&0& \\\\SRV1\\locked\\\n"
                            "  &g&(dir)&0& \\\\SRV1\\printer\\\n"
                            "  &g&(dir)&0& \\\\SRV1\\deep\\\n"
                            "  &g&(dir)&0& \\\\SRV1\\dots\\\n"
                            "  &g&(dir)&0& \\\\SRV1\\pub\\sub dir\\\n"
                            // The share that refuses guests and the printer share cannot be listed.
                            "  &g&(listing failed: Permission denied)&0& \\\\SRV1\\locked\\\n"
                            "  &g&(listing failed: No such file or directory)&0& \\\\SRV1\\printer\\\n"
                            "  &g&(dir)&0& " + deepDir + "\n"
                            "  &g&(dir)&0& \\\\SRV1\\pub\\sub dir\\\xC3\xA9t\xC3\xA9\\\n"
                            "  &g&(path too long, skipped)&0& " + deepDir + "xyz\\\n";
  EXPECT_EQ(console_.text_, trace);
}

// A login that finds nothing to walk is still a successful run: it writes a pair rather than
// leaving none.
TEST_F(ShareIndexerSamba, ServerWithoutSharesGivesAnEmptyPair) {
  mvtest::SambaServer bare;
  if (!bare.Start()) GTEST_SKIP() << bare.Error();
  ShareIndexSettings().smbPort = bare.Port();
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "BARE", 1, 0);
  ASSERT_TRUE(Run(record));
  EXPECT_EQ(dir_.Read("temp/index/BARE.tmd"), "");  // only IPC$, which is not queued
  // With no records the name file is not empty but holds a lone '>', the mark that otherwise
  // stands in the last record.
  EXPECT_EQ(dir_.Read("temp/index/BARE.tmn"), ">");
  EXPECT_EQ(console_.text_, "&b&\\\\BARE: \n  &g&Guest Connection Accepted\n");
}

TEST_F(ShareIndexerSamba, UnsafeNamedFilesAreNeverOpened) {
  // IndexMachine is given checked names only; an unsafe one still opens nothing.
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "..", 1, 0);
  EXPECT_FALSE(Run(record));
  EXPECT_NE(console_.text_.find("  &g&Index files cannot be created: the name is a directory reference\n"),
            std::string::npos);
  // The check covers the whole directory, so a temporary .new file left behind would fail the test
  // as well.
  EXPECT_TRUE(fs::is_empty(dir_.File("temp/index")));
}

TEST_F(ShareIndexerSamba, MissingIndexDirectoryEndsTheRunAsFailed) {
  fs::remove_all(dir_.File("temp/index"));
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "SRV2", 1, 0);
  EXPECT_FALSE(Run(record));
  // The error names SRV2.tmd.new because a run writes under .new names first; the earlier pair can
  // therefore survive a run that fails. The accepted login ahead of it shows that the files are
  // created only after the connection stands.
  EXPECT_EQ(console_.text_, "&b&\\\\SRV2: \n  &g&Guest Connection Accepted\n  &g&Index files cannot be created: " +
                                dir_.Path() + "/temp/index/SRV2.tmd.new: No such file or directory\n");
}

// Nothing listens on the chosen port, so the login fails. The old file and LastIndexed must both
// survive, since a machine that is switched off for a while has not lost its index.
TEST_F(ShareIndexerTest, ServerThatIsDownTouchesNoFile) {
  ShareIndexSettings().smbPort = mvtest::FreeLoopbackPort();
  dir_.Write("temp/index/DOWN.tmd", "old");
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "DOWN", 1, 0);
  record.LastIndexed = 5;
  EXPECT_FALSE(Run(record));
  EXPECT_EQ(console_.text_, "&b&\\\\DOWN: \n  &g&Couldn't Login as Guest\n");
  EXPECT_EQ(record.LastIndexed, 5);
  EXPECT_EQ(dir_.Read("temp/index/DOWN.tmd"), "old");
}

// A server that takes the connection and then goes silent must not hold up the crawl for good. The
// limit is 1 second; the bound of 4 leaves room for a slow test machine, and the single accepted
// connection shows that the run does not try again.
TEST_F(ShareIndexerTest, HungServerEndsTheRunWithinTheTimeLimit) {
  mvtest::HungSmbServer hung;
  ShareIndexSettings().smbPort = hung.Port();
  ShareIndexSettings().smbTimeoutMs = 1000;
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "HUNG", 1, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Run(record));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(hung.Accepted(), 1);
  EXPECT_FALSE(dir_.Exists("temp/index/HUNG.tmd"));
}

TEST_F(ShareIndexerTest, OfflineMachineIsNeitherConnectedNorWritten) {
  ShareIndexSettings().echo = [](const char* address) { return std::string(address) != "127.0.0.9"; };
  bool connected = false;
  // The factory notes that it was called. The flag staying false shows that the echo is asked
  // first and that its failure ends the run before any session is made.
  ShareIndexSettings().newSession = [&](uint16_t, int) {
    connected = true;
    return mvplat::NewSmbSession(1, 1);
  };
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.9", "OFF", 1, 0);
  EXPECT_FALSE(Run(record));
  EXPECT_EQ(console_.text_, "&g&\\\\OFF: Machine Offline\n");
  EXPECT_FALSE(connected);
}

TEST_F(ShareIndexerTest, UnlistedFtpSiteIsReportedAndNotConnected) {
  // The site list lives in the host's data directory; this one has none.
  dir_.Write("moravel.ini", "IndexRefresh=1\nIndexExpire=1\nNameExpire=1\n");
  MvServiceHost host;
  host.ReadConfig();
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "FTP1", 2, 0);
  // Type 2 marks an FTP site, which is looked up by name in the site list instead of being
  // contacted over SMB. A missing entry ends the run as failed, and LastIndexed stays at 0.
  EXPECT_FALSE(Run(record));
  EXPECT_EQ(console_.text_, "&R&\\\\FTP1: FTP Site not found\n");
  EXPECT_EQ(record.LastIndexed, 0);
}

// Plays the share enumeration faults: results of NextShare in order, and whether it opens.
class ScriptedSession : public mvplat::SmbSession {
 public:
  ScriptedSession(bool opens, std::vector<uint32_t> results) : opens_(opens), results_(std::move(results)) {}
  // Result 0 is the accepted login. Together with directories that open but hold nothing, this
  // gives derived sessions a working default, so that each overrides only the part it plays.
  uint32_t ConnectGuest(const char*) override { return 0; }
  bool OpenShareEnum() override { return opens_; }
  // Writes a name (s0, s1 and so on) even when the scripted result is an error, so a caller that
  // used the name without checking the result would be caught. Once the script is used up, every
  // further call reports the end of the enumeration.
  uint32_t NextShare(char* name, size_t size) override {
    if (next_ >= results_.size()) return mvplat::SMBR_NO_MORE_ITEMS;
    std::snprintf(name, size, "s%zu", next_);
    return results_[next_++];
  }
  void CloseShareEnum() override {}
  bool OpenDirectory(const char*) override { return true; }
  bool NextEntry(mvplat::SmbDirEntry*) override { return false; }
  void CloseDirectory() override {}

 private:
  bool opens_;
  std::vector<uint32_t> results_;
  size_t next_ = 0;
};

// The arguments are captured by copy because the factory runs later, after this function has
// returned. Each session it makes plays the script from the beginning.
void UseScript(bool opens, std::vector<uint32_t> results) {
  ShareIndexSettings().newSession = [=](uint16_t, int) -> std::unique_ptr<mvplat::SmbSession> {
    return std::make_unique<ScriptedSession>(opens, results);
  };
}

// When the enumeration cannot even be opened, the run returns true and changes nothing: the files
// and LastIndexed stay. An enumeration that breaks off after a share was delivered returns false
// instead, as the next test shows.
TEST_F(ShareIndexerTest, EnumerationThatCannotOpenKeepsEarlierFilesAndLastIndexed) {
  UseScript(false, {});
  dir_.Write("temp/index/KEEP.tmd", "dir");
  dir_.Write("temp/index/KEEP.tmn", ">");
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "KEEP", 1, 0);
  record.LastIndexed = 5;
  EXPECT_TRUE(Run(record));
  EXPECT_EQ(console_.text_, "&b&\\\\KEEP: \n  &g&Guest Connection Accepted\n");
  EXPECT_EQ(record.LastIndexed, 5);
  EXPECT_EQ(dir_.Read("temp/index/KEEP.tmd"), "dir");
  EXPECT_EQ(dir_.Read("temp/index/KEEP.tmn"), ">");
}

// An enumeration that fails half-way is a run cut short: the previous pair and LastIndexed stay.
TEST_F(ShareIndexerTest, EnumerationFailureKeepsThePreviousPairAndLastIndexed) {
  // The first share arrives and the second request fails, so the run already has something to
  // index when it breaks off. That part must not replace the complete earlier pair, and its .new
  // file must be gone.
  UseScript(true, {mvplat::SMBR_OK, mvplat::SMBR_EXTENDED_ERROR});
  dir_.Write("temp/index/FAIL.tmd", "dir");
  dir_.Write("temp/index/FAIL.tmn", ">");
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "FAIL", 1, 0);
  record.LastIndexed = 5;
  EXPECT_FALSE(Run(record));
  EXPECT_EQ(record.LastIndexed, 5);
  EXPECT_EQ(dir_.Read("temp/index/FAIL.tmd"), "dir");
  EXPECT_EQ(dir_.Read("temp/index/FAIL.tmn"), ">");
  EXPECT_FALSE(dir_.Exists("temp/index/FAIL.tmd.new"));
}

// SMBR_MORE_DATA does not count as a share, although the session filled in a name. The crawl asks
// again after each of the two, then meets the end of the script, so nothing is queued and the pair
// is the empty one.
TEST_F(ShareIndexerTest, MoreDataRepeatsTheRequestAndNoSharesGiveAnEmptyPair) {
  UseScript(true, {mvplat::SMBR_MORE_DATA, mvplat::SMBR_MORE_DATA});
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "NONE", 1, 0);
  EXPECT_TRUE(Run(record));
  EXPECT_EQ(dir_.Read("temp/index/NONE.tmd"), "");
  EXPECT_EQ(dir_.Read("temp/index/NONE.tmn"), ">");
}

// One share whose root lists the given entries; every other directory is empty.
class ListingSession : public ScriptedSession {
 public:
  explicit ListingSession(std::vector<mvplat::SmbDirEntry> entries)
      : ScriptedSession(true, {mvplat::SMBR_OK}), entries_(std::move(entries)) {}
  // Paths arrive without the server name and with a closing backslash, so "s0\" is the root of the
  // only share. For any other path the position is set to the end, and NextEntry returns false at
  // once.
  bool OpenDirectory(const char* path) override {
    next_ = std::string(path) == "s0\\" ? 0 : entries_.size();
    return true;
  }
  bool NextEntry(mvplat::SmbDirEntry* entry) override {
    if (next_ >= entries_.size()) return false;
    *entry = entries_[next_++];
    return true;
  }

 private:
  std::vector<mvplat::SmbDirEntry> entries_;
  // Counts directory entries. The base class has a private counter of the same name for the
  // shares, and the two must stay apart.
  size_t next_ = 0;
};

// A slash or backslash in a name would read as a further path level, and '<' or '>' would end the
// name early in the .tmn file. An empty name, "." and ".." name no entry of their own. Only "ok"
// and "fine" may get through.
TEST_F(ShareIndexerTest, NamesTheFilesCannotHoldAreSkipped) {
  const std::vector<mvplat::SmbDirEntry> entries = {
      {"a\\b", true, 0}, {"c/d", true, 0}, {"ok", true, 0}, {"x<y", false, 1}, {"p>q", false, 1},
      {"fine", false, 3}, {"", false, 1}, {".", true, 0}, {"..", true, 0}};
  ShareIndexSettings().newSession = [=](uint16_t, int) -> std::unique_ptr<mvplat::SmbSession> {
    return std::make_unique<ListingSession>(entries);
  };
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "ODD", 1, 0);
  EXPECT_TRUE(Run(record));
  EXPECT_EQ(console_.text_, "&b&\\\\ODD: \n  &g&Guest Connection Accepted\n  &g&(dir)&0& \\\\ODD\\s0\\\n"
                            "  &g&(dir)&0& \\\\ODD\\s0\\ok\\\n");
  // The s suffix is needed: a plain literal would be cut at its first NUL, and the comparison
  // would miss the second entry.
  EXPECT_EQ(dir_.Read("temp/index/ODD.tmd"), "\\\\ODD\\s0\\\0\\\\ODD\\s0\\ok\\\0"s);
  EXPECT_EQ(dir_.Read("temp/index/ODD.tmn"), "fine>" + Le32(0) + Le32(3));
}

// A tree that does not end soon: every directory holds a file and two subdirectories. Shut-down
// begins once the given number of directories has been listed.
class EndlessTreeSession : public ScriptedSession {
 public:
  // The tree doubles at each level, so only a stop can end the walk early.
  explicit EndlessTreeSession(int shutDownAfter) : ScriptedSession(true, {mvplat::SMBR_OK}), after_(shutDownAfter) {}
  bool OpenDirectory(const char*) override {
    next_ = 0;
    // Shut-down is set while a directory is being opened, in the middle of the walk. The equality
    // test makes this happen once, at the chosen directory.
    if (++opened_ == after_) mvplat::SetShutdownInProgress(true);
    return true;
  }
  bool NextEntry(mvplat::SmbDirEntry* entry) override {
    static const mvplat::SmbDirEntry kEntries[] = {{"f", false, 1}, {"a", true, 0}, {"b", true, 0}};
    // A safety net for a walk that ignores the shut-down: beyond 3000 opened directories each
    // lists just its file, so no new ones are queued and the test fails on its count instead of
    // running on.
    if (next_ >= 3 || (next_ > 0 && opened_ > 3000)) return false;
    *entry = kEntries[next_++];
    return true;
  }
  // Static because the session belongs to the crawl and is gone when the test reads the count. A
  // test must set it to 0 before its run.
  static int opened_;

 private:
  int after_;
  int next_ = 0;
};
int EndlessTreeSession::opened_ = 0;

TEST_F(ShareIndexerTest, WalkGivesUpOnceShutDownBeginsAndLeavesNoPair) {
  EndlessTreeSession::opened_ = 0;
  ShareIndexSettings().newSession = [](uint16_t, int) -> std::unique_ptr<mvplat::SmbSession> {
    return std::make_unique<EndlessTreeSession>(3);
  };
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "TREE", 1, 0);
  record.LastIndexed = 5;
  const bool indexed = Run(record);
  // The flag holds for the whole process, so it is cleared straight after the run, before any
  // check, or later crawls would stop at once.
  mvplat::SetShutdownInProgress(false);
  EXPECT_TRUE(indexed);  // a stop says nothing about the machine: nothing expires for it
  EXPECT_EQ(record.LastIndexed, 5);
  EXPECT_EQ(EndlessTreeSession::opened_, 3);  // no directory is listed once shut-down has begun
  EXPECT_FALSE(dir_.Exists("temp/index/TREE.tmd"));
  EXPECT_FALSE(dir_.Exists("temp/index/TREE.tmn"));
}

// The names of a name file's records, in order.
std::vector<std::string> RecordNames(const std::string& tmn) {
  std::vector<std::string> names;
  size_t pos = 0;
  // ParseNameRecord moves pos past each record and returns false when there is none left. The name
  // is copied by its length, since in the file it ends at '<' or '>' and not at a NUL.
  NameRecord r{};
  while (ParseNameRecord(reinterpret_cast<const uint8_t*>(tmn.data()), tmn.size(), &pos, &r))
    names.emplace_back(r.name, r.nameLength);
  return names;
}

// Splits a directory file at its NULs. Bytes after the last NUL are dropped, so an entry that was
// cut off is not counted, and an empty file gives an empty list.
std::vector<std::string> DirEntries(const std::string& tmd) {
  std::vector<std::string> dirs;
  for (size_t start = 0, end; (end = tmd.find('\0', start)) != std::string::npos; start = end + 1)
    dirs.push_back(tmd.substr(start, end - start));
  return dirs;
}

bool Has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST_F(ShareIndexerTest, AFailedListingIsNamedWithItsReasonAndControlCharactersReachTheLogAsEscapes) {
  // Samba fails the whole listing of a directory that holds a name with '\'; a directory name with a
  // line break is listed, and the line that names it is one line in the index panel's log.
  mvtest::SambaServer smb;
  smb.AddGlobalOption("mangled names = no");  // the names as they are, not their 8.3 forms
  const std::string odd = smb.AddShare("odd");
  fs::create_directories(odd + "/bad");
  std::ofstream(odd + "/bad/back\\slash.txt") << "b";
  fs::create_directories(odd + "/dir\nwith newline");
  // The ampersand is also the sign that starts a colour code in panel text, so this name checks
  // that the log does not lose part of it.
  fs::create_directories(odd + "/R&D");
  fs::create_directories(odd + "/good");
  std::ofstream(odd + "/good/g.txt") << "g";
  if (!smb.Start()) GTEST_SKIP() << smb.Error();
  ShareIndexSettings().smbPort = smb.Port();

  // Sends the crawl's output through the real log of panel 3, so the checks see the text after the
  // log has removed colours and escaped control characters. The log must outlive the sink, which
  // only keeps a reference to it.
  struct LogSink : ConsoleSink {
    explicit LogSink(MvConsoleLog& log) : log_(log) {}
    void Print(const char* text) override { log_.Write(3, text); }
    void Clear() override {}
    MvConsoleLog& log_;
  };
  MvConsoleLog log(dir_.File("data/logs"), MvConsoleLogLimits{});
  LogSink sink(log);
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "ODD", 1, 0);
  ASSERT_TRUE(IndexMachine(sink, record, record.MachineName, dir_.Path().c_str()));

  const std::string text = dir_.Read(std::string("data/logs/") + MvPanelLogName(3) + ".log");
  std::vector<std::string> lines;
  // The time stamp takes 10 + 1 + 8 + 1 = 20 characters. The minimum guards a shorter line,
  // because substr throws when its start lies beyond the end.
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    // Each line begins with its local time: "YYYY-MM-DD hh:mm:ss ".
    lines.push_back(text.substr(at, end - at).substr(std::min<size_t>(20, end - at)));
  }
  // Eight backslashes in the source are four in the regular expression and match two in the text.
  // The reason is matched by pattern only, as its wording comes from the system.
  EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex(
                         "  \\(listing failed: [A-Za-z ]+\\) \\\\\\\\ODD\\\\odd\\\\bad\\\\")))
      << text;
  EXPECT_THAT(lines, ::testing::Contains("  (dir) \\\\ODD\\odd\\dir\\x0awith newline\\")) << text;
  EXPECT_THAT(lines, ::testing::Contains("  (dir) \\\\ODD\\odd\\R&D\\")) << text;  // not read as a colour
  // Had the line break reached the log as it is, the rest of the name would begin a line of its
  // own, without a time stamp.
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::StartsWith("with newline")))) << text;
  // The walk went on: the files of the directory behind the failed one are indexed.
  EXPECT_THAT(RecordNames(dir_.Read("temp/index/ODD.tmn")), ::testing::Contains("g.txt")) << text;
}

TEST_F(ShareIndexerTest, LinksBackToTheShareEndTheWalkAndEveryFileIsRecordedOnce) {
  // Samba follows links by default: "self" and "a\up" list as directories that are the share's root.
  mvtest::SambaServer smb;
  const std::string loops = smb.AddShare("loops");
  fs::create_directories(loops + "/a/b");
  std::ofstream(loops + "/root.txt") << "r";
  std::ofstream(loops + "/a/in-a.txt") << "aa";
  std::ofstream(loops + "/a/b/in-b.txt") << "bbb";
  // Both link targets are relative: "." inside the share's root and ".." inside "a" lead back to
  // the root. Without loop detection each pass would list root.txt and "self" again one level
  // deeper.
  fs::create_directory_symlink(".", loops + "/self");
  fs::create_directory_symlink("..", loops + "/a/up");
  const std::string hidden = smb.AddShare("hidden$");  // the same files again, behind a hidden name
  std::ofstream(hidden + "/secret.txt") << "s";
  if (!smb.Start()) GTEST_SKIP() << smb.Error();
  ShareIndexSettings().smbPort = smb.Port();

  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "LOOP", 1, 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Run(record)) << console_.text_;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // Sorted because the order in which the server lists a directory is not fixed. The list also
  // shows that secret.txt, from the share whose name ends in '$', was not indexed.
  std::vector<std::string> names = RecordNames(dir_.Read("temp/index/LOOP.tmn"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"in-a.txt", "in-b.txt", "root.txt"}));
  std::vector<std::string> dirs = DirEntries(dir_.Read("temp/index/LOOP.tmd"));
  std::sort(dirs.begin(), dirs.end());
  // The loops keep their directory entries, with no records behind them.
  EXPECT_EQ(dirs, (std::vector<std::string>{"\\\\LOOP\\loops\\", "\\\\LOOP\\loops\\a\\", "\\\\LOOP\\loops\\a\\b\\",
                                            "\\\\LOOP\\loops\\a\\up\\", "\\\\LOOP\\loops\\self\\"}));
  EXPECT_TRUE(Has(console_.text_, "  &g&(directory loop, skipped)&0& \\\\LOOP\\loops\\self\\\n")) << console_.text_;
  EXPECT_TRUE(Has(console_.text_, "  &g&(directory loop, skipped)&0& \\\\LOOP\\loops\\a\\up\\\n")) << console_.text_;
  EXPECT_FALSE(Has(console_.text_, "hidden$"));
  EXPECT_FALSE(Has(console_.text_, "IPC$"));
}

// Reaching a limit counts as a finished index, unlike a stop: LastIndexed moves on and the new
// pair is kept. Breadth-first order decides which records make it, here "a.txt" from the share's
// root and "b c.bin" from the level below.
TEST_F(ShareIndexerSamba, RecordLimitEndsTheIndexWithAValidPair) {
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "LIM", 1, 0);
  MvWalkLimits limits;
  limits.maxRecords = 2;
  ASSERT_TRUE(IndexMachine(console_, record, record.MachineName, dir_.Path().c_str(), nullptr, limits));
  EXPECT_EQ(record.LastIndexed, kNow);
  const std::string tmn = dir_.Read("temp/index/LIM.tmn");
  EXPECT_EQ(RecordNames(tmn), (std::vector<std::string>{"a.txt", "b c.bin"}));
  // The separator and two 4-byte numbers make 9 bytes, so this is the separator of the last
  // record. It must be '>' even though the walk was cut off after it.
  EXPECT_EQ(tmn[tmn.size() - 9], '>');
  EXPECT_TRUE(Has(console_.text_, "  &R&Index limit reached:&0& 2 name records (IndexMaxRecords)\n")) << console_.text_;
}

// A chain of directories without end ("a" in each), in a share of its own; file ids as given, the
// listing of each directory after the first waits delayMs.
class ChainSession : public ScriptedSession {
 public:
  ChainSession(bool withIds, int delayMs, std::shared_ptr<int> opened = std::make_shared<int>(0))
      : ScriptedSession(true, {mvplat::SMBR_OK}), opened_(std::move(opened)), withIds_(withIds), delayMs_(delayMs) {}
  bool OpenDirectory(const char*) override {
    // The counter goes up before the entries are read, so it is 1 while the root is listed. The
    // root itself comes without the delay.
    if ((*opened_)++ > 0 && delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
    next_ = 0;
    return true;
  }
  // Each directory lists one file and one subdirectory. With ids, every subdirectory gets a new
  // one (101 in the root, then 102 and so on), so the chain does not look like a loop; id 0 means
  // that the server gives none.
  bool NextEntry(mvplat::SmbDirEntry* entry) override {
    if (next_ >= 2) return false;
    *entry = next_++ == 0 ? mvplat::SmbDirEntry{"f", false, 1, 0}
                          : mvplat::SmbDirEntry{"a", true, 0, withIds_ ? static_cast<uint64_t>(*opened_) + 100 : 0};
    return true;
  }
  // Directories opened so far; shared, as the session itself ends with the crawl.
  std::shared_ptr<int> opened_;

 private:
  bool withIds_;
  int delayMs_;
  int next_ = 0;
};

// Without ids a loop cannot be recognised, so only the depth ends the walk. The deepest path has
// 10 + 64 * 2 = 138 characters, far below the path limit, so it really is the depth bound that
// acts. Every level holds one file, hence as many records as directories.
TEST_F(ShareIndexerTest, WithoutFileIdsTheDepthBoundEndsALoop) {
  ShareIndexSettings().newSession = [](uint16_t, int) -> std::unique_ptr<mvplat::SmbSession> {
    return std::make_unique<ChainSession>(false, 0);
  };
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "DEEP", 1, 0);
  ASSERT_TRUE(Run(record));
  std::string deepest = "\\\\DEEP\\s0\\";
  for (int i = 0; i < 64; ++i) deepest += "a\\";
  EXPECT_EQ(DirEntries(dir_.Read("temp/index/DEEP.tmd")).size(), 65u);  // the root and 64 levels below it
  EXPECT_EQ(RecordNames(dir_.Read("temp/index/DEEP.tmn")).size(), 65u);
  EXPECT_TRUE(Has(console_.text_, "  &g&(too deep, skipped)&0& " + deepest + "a\\\n")) << console_.text_;
}

// With ids the depth bound does not apply, and at 100 ms for each directory the path limit would
// take about 12 seconds to reach. The limit of 1 second therefore comes first, after some ten
// directories.
TEST_F(ShareIndexerTest, TimeLimitEndsTheIndexWithAValidPair) {
  ShareIndexSettings().newSession = [](uint16_t, int) -> std::unique_ptr<mvplat::SmbSession> {
    return std::make_unique<ChainSession>(true, 100);
  };
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "SLOW", 1, 0);
  MvWalkLimits limits;
  limits.maxSeconds = 1;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(IndexMachine(console_, record, record.MachineName, dir_.Path().c_str(), nullptr, limits));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(record.LastIndexed, kNow);
  const std::string tmn = dir_.Read("temp/index/SLOW.tmn");
  // Must be an assertion that ends the test: with fewer than 9 bytes the index below would wrap
  // around and read outside the string.
  ASSERT_GE(tmn.size(), 9u);
  EXPECT_EQ(tmn[tmn.size() - 9], '>');
  EXPECT_TRUE(Has(console_.text_, "  &R&Index limit reached:&0& 1 seconds (IndexMaxSeconds)\n")) << console_.text_;
}

TEST_F(ShareIndexerTest, StopRequestCutsTheWalkShortAndLeavesLastIndexedAlone) {
  auto opened = std::make_shared<int>(0);
  ShareIndexSettings().newSession = [opened](uint16_t, int) -> std::unique_ptr<mvplat::SmbSession> {
    return std::make_unique<ChainSession>(true, 0, opened);
  };
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "STOP", 1, 0);
  record.LastIndexed = 5;
  dir_.Write("temp/index/STOP.tmd", "dir");
  dir_.Write("temp/index/STOP.tmn", ">");
  MvWalkLimits limits;
  // While the run lasts, LastIndexed is its start.
  int32_t lastIndexedDuringRun = 0;
  // The crawl calls this during the walk, so it also serves as a look at the record in mid-run.
  // The references are good because the locals outlive the IndexMachine call below.
  limits.stopRequested = [opened, &record, &lastIndexedDuringRun] {
    lastIndexedDuringRun = record.LastIndexed;
    return *opened >= 3;
  };
  EXPECT_TRUE(IndexMachine(console_, record, record.MachineName, dir_.Path().c_str(), nullptr, limits));
  // The request becomes true once the third directory is open, and no fourth one may follow.
  EXPECT_EQ(*opened, 3);
  EXPECT_EQ(lastIndexedDuringRun, kNow);
  EXPECT_EQ(record.LastIndexed, 5);
  EXPECT_EQ(dir_.Read("temp/index/STOP.tmd"), "dir");
  EXPECT_EQ(dir_.Read("temp/index/STOP.tmn"), ">");
  EXPECT_FALSE(dir_.Exists("temp/index/STOP.tmd.new"));
  EXPECT_FALSE(dir_.Exists("temp/index/STOP.tmn.new"));
  EXPECT_TRUE(Has(console_.text_, "  &g&Indexing stopped, the previous index files are kept\n"));
}

// A stop that arrives while one directory of 100 000 files is being listed cuts the walk short
// there: the files listed so far never pass for the machine's index.
TEST_F(ShareIndexerTest, StopInsideAHugeDirectoryKeepsThePreviousPairAndLastIndexed) {
  // Lists its files from one shared counter that is not reset when a directory is opened, so the
  // test can read afterwards how far the listing got.
  struct HugeDirectory : ScriptedSession {
    explicit HugeDirectory(std::shared_ptr<int> listed) : ScriptedSession(true, {mvplat::SMBR_OK}), listed_(listed) {}
    bool NextEntry(mvplat::SmbDirEntry* entry) override {
      if (*listed_ >= 100000) return false;
      std::snprintf(name_, sizeof name_, "f%d", (*listed_)++);
      *entry = mvplat::SmbDirEntry{name_, false, 1, 0};
      return true;
    }
    std::shared_ptr<int> listed_;
    char name_[16] = {};
  };
  auto listed = std::make_shared<int>(0);
  ShareIndexSettings().newSession = [listed](uint16_t, int) -> std::unique_ptr<mvplat::SmbSession> {
    return std::make_unique<HugeDirectory>(listed);
  };
  dir_.Write("temp/index/HUGE.tmd", "\\\\HUGE\\s0\\"s + '\0');
  // A complete earlier pair, with one record pointing to offset 0 of the directory file, so that
  // any mixing with the new files would change its bytes.
  dir_.Write("temp/index/HUGE.tmn", "old.txt>" + Le32(0) + Le32(1));
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "HUGE", 1, 0);
  record.LastIndexed = 5;
  MvWalkLimits limits;
  limits.stopRequested = [listed] { return *listed >= 5000; };
  EXPECT_TRUE(IndexMachine(console_, record, record.MachineName, dir_.Path().c_str(), nullptr, limits));
  // The stop is requested at 5000 entries. Ending below 10000 of the 100000 shows that the request
  // is checked within a listing, not just between directories.
  EXPECT_LT(*listed, 10000);
  EXPECT_EQ(record.LastIndexed, 5);
  EXPECT_EQ(dir_.Read("temp/index/HUGE.tmd"), "\\\\HUGE\\s0\\"s + '\0');
  EXPECT_EQ(dir_.Read("temp/index/HUGE.tmn"), "old.txt>" + Le32(0) + Le32(1));
  EXPECT_FALSE(dir_.Exists("temp/index/HUGE.tmd.new"));
  EXPECT_FALSE(dir_.Exists("temp/index/HUGE.tmn.new"));
  EXPECT_TRUE(Has(console_.text_, "  &g&Indexing stopped, the previous index files are kept\n")) << console_.text_;
}

// The depth bound is for servers without file ids: a chain of 71 levels on Samba, which gives ids,
// is walked to its bottom file.
TEST_F(ShareIndexerTest, DeepChainOnAServerWithFileIdsIsIndexedWhole) {
  mvtest::SambaServer smb;
  std::string level = smb.AddShare("chain");
  for (int i = 0; i < 71; ++i) level += "/a";
  fs::create_directories(level);
  std::ofstream(level + "/bottom.txt") << "end";
  if (!smb.Start()) GTEST_SKIP() << smb.Error();
  ShareIndexSettings().smbPort = smb.Port();
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "CHAIN", 1, 0);
  ASSERT_TRUE(Run(record)) << console_.text_;
  EXPECT_EQ(DirEntries(dir_.Read("temp/index/CHAIN.tmd")).size(), 72u);  // the root and 71 levels below it
  // The 71 directories above the bottom hold no files and add no records, so a single name proves
  // that the walk got all the way down.
  EXPECT_EQ(RecordNames(dir_.Read("temp/index/CHAIN.tmn")), std::vector<std::string>{"bottom.txt"});
  EXPECT_FALSE(Has(console_.text_, "too deep")) << console_.text_;
}

TEST_F(ShareIndexerTest, QueueBeyondItsMemoryLimitSpillsIntoTempIndexOnly) {
  // One share whose root holds many subdirectories: more than the queue keeps in memory.
  struct WideSession : ScriptedSession {
    WideSession() : ScriptedSession(true, {mvplat::SMBR_OK}) {}
    bool OpenDirectory(const char* path) override {
      // Only the root lists anything. The 70000 subdirectories are opened in turn and are empty,
      // which keeps the test to the queue itself.
      root_ = std::string(path) == "s0\\";
      next_ = 0;
      return true;
    }
    bool NextEntry(mvplat::SmbDirEntry* entry) override {
      if (!root_ || next_ >= 70000) return false;
      std::snprintf(name_, sizeof name_, "d%d", next_);
      *entry = mvplat::SmbDirEntry{name_, true, 0, static_cast<uint64_t>(next_ + 1)};
      ++next_;
      return true;
    }
    bool root_ = false;
    int next_ = 0;
    char name_[16] = {};
  };
  ShareIndexSettings().newSession = [](uint16_t, int) -> std::unique_ptr<mvplat::SmbSession> {
    return std::make_unique<WideSession>();
  };
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "WIDE", 1, 0);
  ASSERT_TRUE(Run(record));
  const std::vector<std::string> dirs = DirEntries(dir_.Read("temp/index/WIDE.tmd"));
  // The root and its 70000 subdirectories. This must be an assertion, since the lines below read
  // fixed positions.
  ASSERT_EQ(dirs.size(), 70001u);
  EXPECT_EQ(dirs[1], "\\\\WIDE\\s0\\d0\\");
  EXPECT_EQ(dirs[70000], "\\\\WIDE\\s0\\d69999\\");  // breadth-first order kept across the spill
  // What remains in the directory after the run: the spill file and the .new files must be gone,
  // leaving just the finished pair.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_.File("temp/index"))) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"WIDE.tmd", "WIDE.tmn"}));
}

// The last three codes, 1200, 53 and 1326, have no name of their own in the output and share the
// general line, the same one that a server that is down produces. The result is added to each
// check, since a failure in the loop would not otherwise tell which code it was.
TEST(GuestConnectionLines, EveryResultHasItsLine) {
  const struct {
    uint32_t result;
    const char* line;
  } cases[] = {
      {0, "  &g&Guest Connection Accepted\n"},    {5, "  &g&ERROR_ACCESS_DENIED\n"},
      {66, "  &g&ERROR_BAD_DEVICE\n"},            {67, "  &g&ERROR_BAD_NET_NAME\n"},
      {85, "  &g&ERROR_ALREADY_ASSIGNED\n"},      {86, "  &g&ERROR_INVALID_PASSWORD\n"},
      {87, "  &g&ERROR_INVALID_PARAMETER\n"},     {234, "  &g&ERROR_MORE_DATA\n"},
      {259, "  &g&ERROR_NO_MORE_ITEMS\n"},        {487, "  &g&ERROR_INVALID_ADDRESS\n"},
      {1203, "  &g&ERROR_NO_NET_OR_BAD_PATH\n"},  {1204, "  &g&ERROR_BAD_PROVIDER\n"},
      {1208, "  &g&ERROR_EXTENDED_ERROR\n"},      {1222, "  &g&ERROR_NO_NETWORK\n"},
      {1223, "  &g&ERROR_CANCELLED\n"},           {1200, "  &g&Couldn't Login as Guest\n"},
      {53, "  &g&Couldn't Login as Guest\n"},     {1326, "  &g&Couldn't Login as Guest\n"},
  };
  for (const auto& c : cases) EXPECT_STREQ(GuestConnectionLine(c.result), c.line) << c.result;
}

}  // namespace
