// Share logins for servers that refuse guests (data/SmbLogins.txt) and the SMB dialect settings,
// against real smbd peers on loopback: the list's format and its mode check, the crawl through a
// login, a wrong password, a machine without an entry, an SMB1-only server, and the headless console
// end to end with every file it writes searched for the password.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apps/mvindexservice.h"
#include "apps/mvservicehost.h"
#include "mvchildprocess.h"
#include "mvindexbytes.h"
#include "mvnetbiosfake.h"
#include "mvsamba.h"
#include "mvtestenv.h"
#include "mvtoolrun.h"
#include "netutils/mvindexpath.h"
#include "netutils/mvshareindexer.h"
#include "netutils/mvsmblogins.h"

namespace {

namespace fs = std::filesystem;
using mvtest::DirEntry;
using mvtest::NameRec;

// Root's password on the test server and the text that the log checks search for. It is
// distinctive enough that a hit in a log or file means the password leaked, not that ordinary
// words happened to match.
constexpr const char* kPassword = "Pw-7f3c9e2a-secret";

// Collects what the crawl prints, colour codes such as &g& included, so a test can compare the
// whole output exactly. Text piles up across crawls until it is cleared, so a test that crawls
// twice with one sink empties it in between.
struct TextSink : ConsoleSink {
  void Print(const char* text) override { text_ += text; }
  void Clear() override { text_.clear(); }
  std::string text_;
};

// A file that can't be opened yields an empty string, which lets a caller poll a log before it
// exists. Binary mode keeps the bytes as written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mode is set by chmod after the write, so the umask of the test run has no say in it. The
// default 0600 is one of the modes the lookup accepts.
void WriteList(const mvtest::TempDataDir& dir, const std::string& text, mode_t mode = 0600) {
  dir.Write("data/SmbLogins.txt", text);
  chmod(dir.File("data/SmbLogins.txt").c_str(), mode);
}

// --- The list ---------------------------------------------------------------------------------

struct ListCase {
  const char* name;
  std::string text;
  MvSmbLoginLookup result;
  const char* who;       // the account found
  const char* password;  // its password
  // Searched for as a substring. An empty string is found in any text, so a case that leaves this
  // empty says nothing about the problem text.
  const char* problem;   // part of the problem text
};

TEST(SmbLoginList, LookUpByAddressThenNameThenStar) {
  const ListCase cases[] = {
      {"address", "1\n10.0.0.5\nWORKGROUP\nalice\npw1\n", MvSmbLoginLookup::Found, "WORKGROUP\\alice", "pw1", ""},
      {"CR LF, empty domain, empty password", "1\r\n10.0.0.5\r\n\r\nalice\r\n\r\n", MvSmbLoginLookup::Found, "alice",
       "", ""},
      {"name ignoring case", "1\nsrv\nD\nbob\npw2\n", MvSmbLoginLookup::Found, "D\\bob", "pw2", ""},
      {"address before name before star, whatever the order",
       "3\n*\nD\nstar\np0\nSRV\nD\nname\np1\n10.0.0.5\nD\naddr\np2\n", MvSmbLoginLookup::Found, "D\\addr", "p2", ""},
      {"name before star", "2\n*\nD\nstar\np0\nSRV\nD\nname\np1\n", MvSmbLoginLookup::Found, "D\\name", "p1", ""},
      {"star", "1\n*\nLAN\ncrawler\np 3 with blanks \n", MvSmbLoginLookup::Found, "LAN\\crawler", "p 3 with blanks ",
       ""},
      {"no entry", "1\n10.0.0.6\nD\nu\np\n", MvSmbLoginLookup::NotListed, "", "", ""},
      {"key with a trailing blank", "1\n10.0.0.5 \nD\nu\np\n", MvSmbLoginLookup::NotListed, "", "", ""},
      {"empty list", "0\n", MvSmbLoginLookup::NotListed, "", "", ""},
      {"count beyond the entries", "2\n10.0.0.5\nD\nu\np\n", MvSmbLoginLookup::Malformed, "", "",
       "data\\SmbLogins.txt line 6: the list ends before the key of entry 2; the list is not used"},
      {"incomplete entry", "1\n10.0.0.5\nD\nu", MvSmbLoginLookup::Malformed, "", "",
       "line 5: the list ends before the password of entry 1"},
      {"no count", "x\n10.0.0.5\nD\nu\np\n", MvSmbLoginLookup::Malformed, "", "",
       "line 1: the first line is not the number of entries"},
      {"empty user", "1\n10.0.0.5\nD\n\np\n", MvSmbLoginLookup::Malformed, "", "", "line 4: empty user name"},
      {"lines beyond the entries", "1\n10.0.0.5\nD\nu\np\nextra\n", MvSmbLoginLookup::Malformed, "", "",
       "line 6: more lines than the first line's number of entries"},
      {"line too long", "1\n10.0.0.5\nD\nu\n" + std::string(300, 'p') + "\n", MvSmbLoginLookup::Malformed, "", "",
       "line 5: line too long"},
  };
  for (const ListCase& c : cases) {
    // A new directory for each case, so no list survives from the case before.
    mvtest::TempDataDir dir(false);
    WriteList(dir, c.text);
    MvSmbLogin login;
    std::string problem;
    EXPECT_EQ(FindSmbLogin(dir.Path().c_str(), "10.0.0.5", "SRV", &login, &problem), c.result) << c.name;
    // Checked for failures too: a list that breaks off after the user name, as in the incomplete
    // entry case, must not leave a half-filled login behind.
    EXPECT_EQ(login.Who(), c.who) << c.name;
    EXPECT_STREQ(login.password, c.password) << c.name;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
    if (c.result == MvSmbLoginLookup::Malformed) {
      // The check takes the path of the list itself, while the lookup takes the data directory.
      // Both have to reject the same malformed lists.
      EXPECT_FALSE(CheckSmbLogins(dir.File("data/SmbLogins.txt").c_str()).ok) << c.name;
    }
  }
}

// Having no list is a normal state, so the lookup answers as it does for an unlisted machine. Only
// the check tells the two apart, through its missing flag.
TEST(SmbLoginList, MissingListIsNoEntry) {
  mvtest::TempDataDir dir(false);
  MvSmbLogin login;
  std::string problem;
  EXPECT_EQ(FindSmbLogin(dir.Path().c_str(), "10.0.0.5", "SRV", &login, &problem), MvSmbLoginLookup::NotListed);
  EXPECT_TRUE(CheckSmbLogins(dir.File("data/SmbLogins.txt").c_str()).missing);
}

// Each mode in the first loop grants group or others at least one right; 0620 shows that write
// access alone is enough to refuse. The list is well formed and its * entry matches any machine,
// so the refusal can only come from the mode.
TEST(SmbLoginList, ListThatOthersMayUseIsNotRead) {
  mvtest::TempDataDir dir(false);
  for (const mode_t mode : {0644u, 0640u, 0604u, 0620u, 0660u}) {
    WriteList(dir, std::string("1\n*\nD\nu\n") + kPassword + "\n", mode);
    MvSmbLogin login;
    std::string problem;
    EXPECT_EQ(FindSmbLogin(dir.Path().c_str(), "10.0.0.5", "SRV", &login, &problem), MvSmbLoginLookup::Unsafe) << mode;
    // Four octal digits and the terminator need five bytes. The message shows the mode with its
    // leading zero, as in 0644, whereas the failure text of the check above prints it in decimal,
    // as 420.
    char modeText[8];
    std::snprintf(modeText, sizeof modeText, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(problem, std::string("data\\SmbLogins.txt holds passwords but has mode ") + modeText +
                           ", so it is not used: set its mode to 0600 (chmod 600 data/SmbLogins.txt)");
    EXPECT_STREQ(login.password, "");
  }
  // Modes that give rights to the owner alone are accepted, read-only 0400 included.
  for (const mode_t mode : {0600u, 0400u}) {
    WriteList(dir, std::string("1\n*\nD\nu\n") + kPassword + "\n", mode);
    MvSmbLogin login;
    std::string problem;
    EXPECT_EQ(FindSmbLogin(dir.Path().c_str(), "10.0.0.5", "SRV", &login, &problem), MvSmbLoginLookup::Found) << mode;
  }
}

// Comparing the complete entries proves that nothing follows the account name. Each has the form
// key, two blanks, account, in the order of the list; bob has no domain and so no backslash.
TEST(SmbLoginList, CheckNamesEveryAccountButNoPassword) {
  mvtest::TempDataDir dir(false);
  WriteList(dir, std::string("2\n10.0.0.5\nWG\nalice\n") + kPassword + "\n*\n\nbob\n" + kPassword + "\n");
  const MvSmbLoginCheck check = CheckSmbLogins(dir.File("data/SmbLogins.txt").c_str());
  ASSERT_TRUE(check.ok) << check.problem;
  EXPECT_EQ(check.entries, (std::vector<std::string>{"10.0.0.5  WG\\alice", "*  bob"}));
}

TEST(SmbLoginList, LoginWipesItsPassword) {
  MvSmbLogin login;
  std::strcpy(login.password, kPassword);
  login.Wipe();
  // Compares the whole array, not the C string: clearing just the first byte would already look
  // like an empty password to a string comparison.
  EXPECT_EQ(std::string(login.password, sizeof login.password), std::string(sizeof login.password, '\0'));
}

// --- Crawls through a login ---------------------------------------------------------------------

class LoginCrawl : public ::testing::Test {
 protected:
  // One server serves all tests of the fixture. Shares, users and options are set before Start.
  static void SetUpTestSuite() {
    mvtest::UseSambaClientHome();
    smb_ = new mvtest::SambaServer;
    const std::string pub = smb_->AddShare("pub");
    fs::create_directories(pub + "/sub");
    std::ofstream(pub + "/a.txt") << "hello";
    std::ofstream(pub + "/sub/b.bin") << std::string(300, 'x');
    // Makes the guest attempt fail, so each crawl first prints ERROR_ACCESS_DENIED and has to turn
    // to the list.
    smb_->RefuseUnknownUsers();
    smb_->AddUser("root", kPassword);
    // Signing and encryption as the server asks for them.
    smb_->AddGlobalOption("server signing = mandatory");
    smb_->AddGlobalOption("server smb encrypt = required");
    // Only remembered here; SetUp turns a failed start into a skip of each test, with the server's
    // own error text.
    started_ = smb_->Start();
  }
  static void TearDownTestSuite() {
    delete smb_;
    smb_ = nullptr;
  }
  void SetUp() override {
    if (!started_) GTEST_SKIP() << smb_->Error();
    ShareIndexSettings().echo = [](const char*) { return true; };
    ShareIndexSettings().smbTimeoutMs = 5000;
    ShareIndexSettings().smbPort = smb_->Port();
  }
  // Puts the default settings back so that later tests don't inherit this server's port, then
  // searches the output still in the sink for the password. It runs for skipped tests as well.
  void TearDown() override {
    ShareIndexSettings() = MvShareIndexSettings{};
    EXPECT_EQ(console_.text_.find(kPassword), std::string::npos) << console_.text_;
  }
  bool Run(MachineMapRecord& record) { return IndexMachine(console_, record, record.MachineName, dir_.Path().c_str()); }

  // The expected directory file: the share's root, then its subdirectory, in the order of the
  // walk.
  static std::string Tmd() { return DirEntry("\\\\SRV\\pub\\") + DirEntry("\\\\SRV\\pub\\sub\\"); }
  static std::string Tmn() {
    return NameRec("a.txt", 0, 5) + NameRec("b.bin", static_cast<uint32_t>(std::strlen("\\\\SRV\\pub\\") + 1), 300, '>');
  }

  mvtest::TempDataDir dir_{false};
  TextSink console_;
  static mvtest::SambaServer* smb_;
  static bool started_;
};
mvtest::SambaServer* LoginCrawl::smb_ = nullptr;
bool LoginCrawl::started_ = false;

TEST_F(LoginCrawl, RefusedGuestIsFollowedByTheListedLoginAndTheWalkUsesIt) {
  // The first entry is for another address and has a wrong password, so the crawl succeeds only if
  // the lookup passes over it.
  WriteList(dir_, std::string("2\n10.9.9.9\nX\nnobody\nwrong\n127.0.0.1\nWORKGROUP\nroot\n") + kPassword + "\n");
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "SRV", 1, 0);
  ASSERT_TRUE(Run(record)) << console_.text_ << smb_->Log();
  EXPECT_EQ(console_.text_, "&b&\\\\SRV: \n"
                            "  &g&ERROR_ACCESS_DENIED\n"
                            "  &g&Connected as WORKGROUP\\root (data\\SmbLogins.txt)\n"
                            "  &g&(dir)&0& \\\\SRV\\pub\\\n"
                            "  &g&(dir)&0& \\\\SRV\\pub\\sub\\\n");
  EXPECT_EQ(dir_.Read("temp/index/SRV.tmd"), Tmd());
  // Compares only the leading records; the file may go on after them.
  EXPECT_EQ(dir_.Read("temp/index/SRV.tmn").substr(0, Tmn().size()), Tmn());
  EXPECT_NE(record.LastIndexed, 0);
}

TEST_F(LoginCrawl, WrongPasswordIsRefusedAndLeavesTheEarlierPair) {
  // A first crawl with the right password creates the index pair that the failed one must leave
  // alone.
  WriteList(dir_, std::string("1\n*\nWORKGROUP\nroot\n") + kPassword + "\n");
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "SRV", 1, 0);
  ASSERT_TRUE(Run(record)) << console_.text_;
  const std::string tmd = dir_.Read("temp/index/SRV.tmd");
  const std::string tmn = dir_.Read("temp/index/SRV.tmn");
  const int32_t indexed = record.LastIndexed;
  console_.text_.clear();

  WriteList(dir_, "1\n*\nWORKGROUP\nroot\nnot-the-password\n");
  // A marker that is neither zero nor a plausible time: if the failed crawl cleared or renewed the
  // field, the check for 7 below would show it.
  record.LastIndexed = 7;
  EXPECT_FALSE(Run(record));
  // Two refusals are expected: the first answers the guest attempt, the second the login from the
  // list.
  EXPECT_EQ(console_.text_, "&b&\\\\SRV: \n"
                            "  &g&ERROR_ACCESS_DENIED\n"
                            "  &g&Couldn't Login as WORKGROUP\\root: ERROR_ACCESS_DENIED\n");
  EXPECT_EQ(dir_.Read("temp/index/SRV.tmd"), tmd);
  EXPECT_EQ(dir_.Read("temp/index/SRV.tmn"), tmn);
  EXPECT_EQ(record.LastIndexed, 7);
  EXPECT_NE(indexed, 0);
}

TEST_F(LoginCrawl, ListThatOthersMayReadIsRefusedWithItsLine) {
  WriteList(dir_, std::string("1\n*\nWORKGROUP\nroot\n") + kPassword + "\n", 0644);
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "SRV", 1, 0);
  EXPECT_FALSE(Run(record));
  // The guest refusal is followed by the list's problem in place of a login attempt, and no index
  // file appears.
  EXPECT_EQ(console_.text_, "&b&\\\\SRV: \n"
                            "  &g&ERROR_ACCESS_DENIED\n"
                            "  &R&data\\SmbLogins.txt holds passwords but has mode 0644, so it is not used: set its "
                            "mode to 0600 (chmod 600 data/SmbLogins.txt)\n");
  EXPECT_FALSE(dir_.Exists("temp/index/SRV.tmd"));
}

TEST_F(LoginCrawl, MachineWithoutAnEntryIsRefusedAsBefore) {
  WriteList(dir_, std::string("1\n10.1.2.3\nWORKGROUP\nroot\n") + kPassword + "\n");
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "SRV", 1, 0);
  EXPECT_FALSE(Run(record));
  EXPECT_EQ(console_.text_, "&b&\\\\SRV: \n  &g&ERROR_ACCESS_DENIED\n");
  // With the list gone altogether the output must be the same as with a list that has no matching
  // entry.
  dir_.Remove("data/SmbLogins.txt");
  console_.text_.clear();
  EXPECT_FALSE(Run(record));
  EXPECT_EQ(console_.text_, "&b&\\\\SRV: \n  &g&ERROR_ACCESS_DENIED\n");
}

// The headless console indexes the server through its login; afterwards no file of the data
// directory (panel logs, index files, the console's own files), nothing mvctl status or mvdump
// says, and nothing the console wrote on its outputs holds the password.
TEST_F(LoginCrawl, HeadlessConsoleLogsNoPassword) {
#if defined(MV_CONSOLE_BIN) && defined(MV_CTL_BIN)
  // The console gets a data directory of its own, apart from the fixture's. As a separate process
  // it doesn't see the settings made in SetUp, so the server's port and the NetBIOS port reach it
  // through its environment.
  mvtest::TempDataDir dir;
  dir.WriteMachineMap({mvtest::MakeMachine("127.0.0.1", "SRV", 1, 0)});
  // The IP map service learns the machine's name from its NetBIOS answer (and would clear it without one).
  mvtest::NetBiosResponderFake netbios;
  netbios.AnswerNames({{"SRV"}});
  WriteList(dir, std::string("1\n127.0.0.1\nWORKGROUP\nroot\n") + kPassword + "\n");
  mvtest::ChildProcess console({MV_CONSOLE_BIN, "--headless", "-d", dir.Path()},
                               {{"MV_SMB_PORT", std::to_string(smb_->Port())}, {"MV_NETBIOS_PORT", std::to_string(netbios.Port())}},
                               "/");
  ASSERT_TRUE(console.Start());
  const auto ctl = [&](const std::string& verb) {
    return mvtest::RunProgram({MV_CTL_BIN, "-d", dir.Path(), verb}, {}, 60000, "/");
  };
  // enable can only work once the console answers, so status is repeated until it succeeds.
  ASSERT_TRUE(mvtest::WaitUntil([&] { return ctl("status").status == 0; }, 20000)) << console.Err();
  ASSERT_EQ(ctl("enable").status, 0);
  const std::string indexLog = dir.File("data/logs/index.log");
  ASSERT_TRUE(mvtest::WaitUntil([&] { return ReadFile(indexLog).find("\\\\SRV\\pub\\sub\\") != std::string::npos; },
                                60000))
      << ReadFile(indexLog) << console.Err();
  EXPECT_NE(ReadFile(indexLog).find("Connected as WORKGROUP\\root (data\\SmbLogins.txt)"), std::string::npos);
  // The log line for the last directory appears during the walk and doesn't prove that the names
  // file is in place yet, hence a second wait.
  ASSERT_TRUE(mvtest::WaitUntil([&] { return dir.Exists("temp/index/SRV.tmn"); }, 20000));
  const mvtest::ProgramResult status = ctl("status");
  const mvtest::ToolRun dump = mvtest::RunTool("mvdump", {"SRV.tmn"});
  // Shows that the dump really read the index, so the password search below isn't run on empty
  // output.
  EXPECT_NE(dump.out.find("a.txt"), std::string::npos) << dump.out << dump.err;
  // The console is stopped before the search, so its outputs and files are complete by then.
  ASSERT_TRUE(console.Signal(SIGTERM));
  EXPECT_EQ(console.Wait(60000), 0) << console.Err();

  std::string said = status.out + status.err + dump.out + dump.err + console.Out() + console.Err();
  EXPECT_EQ(said.find(kPassword), std::string::npos) << said;
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.Path())) {
    // The list is the one file that must hold the password.
    if (!entry.is_regular_file() || entry.path().filename() == "SmbLogins.txt") continue;
    ++files;
    EXPECT_EQ(ReadFile(entry.path().string()).find(kPassword), std::string::npos) << entry.path();
  }
  // Guards against a search that passes because it found hardly any files to look at.
  EXPECT_GE(files, 4);
#else
  GTEST_SKIP() << "built without the console";
#endif
}

// --- Dialects -----------------------------------------------------------------------------------

TEST(SmbDialects, Smb1OnlyServerIsIndexedWithSmbMinProtocolNt1AndExplainedWithout) {
  mvtest::UseSambaClientHome();
  mvtest::SambaServer smb;
  std::ofstream(smb.AddShare("old") + "/a.txt") << "abc";
  // With minimum and maximum both at NT1, the server has no newer dialect to agree on.
  smb.AddGlobalOption("server min protocol = NT1");
  smb.AddGlobalOption("server max protocol = NT1");
  smb.WarmUpWithProtocols("NT1", "NT1");
  if (!smb.Start()) GTEST_SKIP() << smb.Error();
  ShareIndexSettings().echo = [](const char*) { return true; };
  ShareIndexSettings().smbTimeoutMs = 5000;
  ShareIndexSettings().smbPort = smb.Port();
  mvtest::TempDataDir dir(false);

  TextSink without;
  MachineMapRecord record = mvtest::MakeMachine("127.0.0.1", "OLDBOX", 1, 0);
  EXPECT_FALSE(IndexMachine(without, record, record.MachineName, dir.Path().c_str()));
  // A prefix check: the error text that follows the colour code is left open, and only the
  // explanation after it is compared word for word.
  EXPECT_EQ(without.text_.rfind("&b&\\\\OLDBOX: \n  &g&", 0), 0u) << without.text_;
  EXPECT_NE(without.text_.find("  &R&The machine speaks only SMB1 (NT1), which the console does not offer by default: "
                               "set SmbMinProtocol=NT1 in moravel.ini to index it\n"),
            std::string::npos)
      << without.text_;
  EXPECT_FALSE(dir.Exists("temp/index/OLDBOX.tmd"));

  // The choice is passed with this one crawl and not stored in the shared settings, so the third
  // crawl below can show that it doesn't linger.
  MvProtocolSettings nt1;
  ASSERT_TRUE(ParseSmbProtocol("nt1", nt1.smbMinProtocol));
  TextSink with;
  EXPECT_TRUE(IndexMachine(with, record, record.MachineName, dir.Path().c_str(), nullptr, MvWalkLimits{}, nt1))
      << with.text_ << smb.Log();
  EXPECT_EQ(with.text_, "&b&\\\\OLDBOX: \n  &g&Guest Connection Accepted\n  &g&(dir)&0& \\\\OLDBOX\\old\\\n");
  EXPECT_EQ(dir.Read("temp/index/OLDBOX.tmd"), DirEntry("\\\\OLDBOX\\old\\"));

  // A session without a choice afterwards is back on the library's defaults: refused again.
  TextSink again;
  EXPECT_FALSE(IndexMachine(again, record, record.MachineName, dir.Path().c_str()));
  EXPECT_NE(again.text_.find("set SmbMinProtocol=NT1"), std::string::npos) << again.text_;
  ShareIndexSettings() = MvShareIndexSettings{};
}

// Names match in any case but only as a whole: SMB3_11 and NT1 with a trailing blank are refused.
TEST(SmbDialects, ProtocolNamesAreTheLibrarysThree) {
  char protocol[kSmbProtocolSize] = "";
  for (const char* good : {"NT1", "smb2", "Smb3"}) EXPECT_TRUE(ParseSmbProtocol(good, protocol)) << good;
  // The last good name was Smb3, so this shows that the stored form is upper case.
  EXPECT_STREQ(protocol, "SMB3");
  for (const char* bad : {"", "SMB1", "LANMAN2", "SMB3_11", "NT1 "}) EXPECT_FALSE(ParseSmbProtocol(bad, protocol)) << bad;
  // Starts from a value that neither accepted name stands for, so both comparisons prove that the
  // parser wrote the mode.
  MvFtpMode mode = MvFtpMode::Active;
  EXPECT_TRUE(ParseFtpMode("Passive", &mode));
  EXPECT_EQ(mode, MvFtpMode::Passive);
  EXPECT_TRUE(ParseFtpMode("auto", &mode));
  EXPECT_EQ(mode, MvFtpMode::Auto);
  EXPECT_FALSE(ParseFtpMode("pasv", &mode));
}

}  // namespace
