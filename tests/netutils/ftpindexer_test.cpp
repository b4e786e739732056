// FTP site indexing into the machine's index files, against a real server (pyftpdlib) and, for the
// faults a real server will not show, a scripted one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "apps/mvservicehost.h"
#include "mvftplogcapture.h"
#include "mvpyftpd.h"
#include "mvscriptedftp.h"
#include "mvtestenv.h"
#include "netutils/mvftpindexer.h"

namespace {

using mvtest::ScriptedFtpPeer;
using mvtest::ScriptedFtpServer;

// A .tmd entry is the path with its slashes, closed by one NUL, so it takes path length + 1 bytes.
// The offsets expected in the name records are sums of these lengths: "/" takes 2 bytes, so the
// next entry starts at 2.
std::string Dir(const std::string& path) { return path + std::string(1, '\0'); }

// A .tmn record is the name, one mark, then offset and size as 4 bytes each, low byte first,
// whatever the byte order of the test machine. The offset is where the file's directory starts in
// the .tmd. The mark is '<' while more records follow and '>' on the last. Record("x", 17, 1,
// true) gives "x>", 11 00 00 00, 01 00 00 00 (hex), 10 bytes in all.
std::string Record(const std::string& name, uint32_t offset, uint32_t size, bool last = false) {
  std::string r = name + (last ? '>' : '<');
  for (uint32_t v : {offset, size}) {
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return r;
}

// Opens the log of every run compared here in full, and closes it only when the walk completes:
// after a failed logon the second rule is absent.
const std::string kRule = std::string(55, '-') + "\n";

// Tests compare whole logs with this text, so it has to match the indexer's messages letter for
// letter, spelling included. A walk that reconnects logs the block once per connection.
std::string ConnectLines(int port) {
  const std::string p = std::to_string(port);
  return "  Overridding Ftp port number with " + p + "\nconnecting to 127.0.0.1 ...\nConnected to 127.0.0.1 port " + p + "\n";
}

// Index() writes below host.DataDirectory() and the readers look below dir, so both have to name
// the same place. dir is declared before host and is therefore destroyed after it.
class FtpIndexerTest : public ::testing::Test {
 protected:
  void SetUp() override { host.ReadConfig(); }
  // Passes no walk limits, so these tests run under the defaults. The site name "FTPBOX" is what
  // names the three files read back below.
  bool Index(int port, const char* user = "indexer", const char* password = "pw") {
    return FtpIndexSite(&console, host.DataDirectory(), "FTPBOX", user, password, "127.0.0.1", port);
  }
  std::string Tmd() { return dir.Read("temp/index/FTPBOX.tmd"); }
  std::string Tmn() { return dir.Read("temp/index/FTPBOX.tmn"); }
  std::string Log() { return dir.Read("temp/index/FTPBOX.log"); }
  // Looks for names beginning with "DIR" directly in the data directory, not in its
  // subdirectories, to show that the working listing file was removed on success and on failure
  // alike.
  bool ListingFileLeft() {
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      if (entry.path().filename().string().rfind("DIR", 0) == 0) return true;
    }
    return false;
  }
  mvtest::TempDataDir dir;
  MvServiceHost host;
  mvtest::FtpLogCapture console{2000};
};

TEST_F(FtpIndexerTest, WalksARealServerBreadthFirst) {
  mvtest::PyFtpServer ftp;
  ftp.WriteFile("a.txt", "abc");
  // A leading dot counts for directories only: .hidden gets a name record, while .git is neither
  // listed in the .tmd nor walked.
  ftp.WriteFile(".hidden", "12345");
  ftp.WriteFile(".git/config", "x");
  ftp.MakeDirectory("locked");
  ftp.WriteFile("locked/secret", "s");
  ftp.WriteSparseFile("pub/big.iso", 3000000000LL);
  // 5 GiB does not fit the record's 32-bit size field, which keeps the value modulo 2^32: 5 * 2^30
  // - 2^32 = 2^30, the 1u << 30 expected below. The 3000000000 of big.iso still fits, but only as
  // an unsigned number.
  ftp.WriteSparseFile("pub/huge.img", 5LL << 30);
  ftp.WriteFile("pub/my file.mp3", std::string(777, 'm'));
  ftp.WriteFile("pub/sub dir/x", "1");
  // Without permissions the directory cannot be read, so /locked/ still gets its .tmd entry but
  // locked/secret gets no record.
  std::filesystem::permissions(ftp.Root() + "/locked", std::filesystem::perms::none);
  ASSERT_TRUE(ftp.Start());
  // The console text is compared as a whole further down, so anything captured before the walk has
  // to go.
  console.Clear();

  ASSERT_TRUE(Index(ftp.Port(), ftp.User().c_str(), ftp.Password().c_str())) << console.Text();
  EXPECT_EQ(Tmd(), Dir("/") + Dir("/locked/") + Dir("/pub/") + Dir("/pub/sub dir/"));
  // Offsets follow from the .tmd: "/" takes bytes 0 to 1 and "/locked/" bytes 2 to 10, so /pub/
  // starts at 11; its 6 bytes put "/pub/sub dir/" at 17. Only the very last record carries '>'.
  EXPECT_EQ(Tmn(), Record(".hidden", 0, 5) + Record("a.txt", 0, 3) + Record("big.iso", 11, 3000000000u) +
                       Record("huge.img", 11, 1u << 30) + Record("my file.mp3", 11, 777) + Record("x", 17, 1, true));
  const std::string expectedLog = kRule + ConnectLines(ftp.Port()) + "   /\n   /locked/\n   /pub/\n   /pub/sub dir/\n" + kRule;
  EXPECT_EQ(Log(), expectedLog);
  EXPECT_EQ(console.Text(), expectedLog);
  EXPECT_FALSE(ListingFileLeft());
}

TEST_F(FtpIndexerTest, AnonymousSiteWithEmptyDirectories) {
  mvtest::PyFtpServer ftp;
  ftp.MakeDirectory("empty");
  ASSERT_TRUE(ftp.Start());
  ASSERT_TRUE(Index(ftp.Port(), "anonymous", "guest@"));
  EXPECT_EQ(Tmd(), Dir("/") + Dir("/empty/"));
  // With no files at all the .tmn is the end mark alone, without offset or size.
  EXPECT_EQ(Tmn(), ">");
}

TEST_F(FtpIndexerTest, FailedLogonLeavesTheIndexFilesAlone) {
  mvtest::PyFtpServer ftp;
  ASSERT_TRUE(ftp.Start());
  // The old contents are not even valid index data, so finding them again shows that the files
  // were neither rewritten nor parsed and saved anew.
  dir.Write("temp/index/FTPBOX.tmd", "old dir");
  dir.Write("temp/index/FTPBOX.tmn", "old names");
  EXPECT_FALSE(Index(ftp.Port(), ftp.User().c_str(), "not-the-password"));
  EXPECT_EQ(Tmd(), "old dir");
  EXPECT_EQ(Tmn(), "old names");
  EXPECT_EQ(Log(), kRule + ConnectLines(ftp.Port()) + "Logon as user indexer to 127.0.0.1 failed\nlogon failure, so quitting\n");
  EXPECT_FALSE(ListingFileLeft());
}

TEST_F(FtpIndexerTest, UnreachableSiteIsAFailedLogon) {
  int port;
  {
    // The server lives only long enough to be given a port. Once the block ends nothing listens
    // there, and the connection attempt fails.
    ScriptedFtpServer gone([](ScriptedFtpPeer&) {});
    port = gone.Port();
  }
  EXPECT_FALSE(Index(port));
  EXPECT_FALSE(dir.Exists("temp/index/FTPBOX.tmd"));
  EXPECT_FALSE(dir.Exists("temp/index/FTPBOX.tmn"));
  // The log is written even when no connection comes about; only the index pair is withheld.
  EXPECT_TRUE(dir.Exists("temp/index/FTPBOX.log"));
}

// Root "/" holds the directories a and b; CWD to /a/ is answered by cwdA (call count from 1).
ScriptedFtpServer::Script TwoDirectories(std::function<bool(ScriptedFtpPeer&, int)> cwdA) {
  // The count is shared by all connections of one script. A count kept per connection would start
  // at 1 again after a reconnect, and a script that fails only the first call would fail for ever.
  auto calls = std::make_shared<int>(0);
  return [cwdA, calls](ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer,
                          {{"/", "drwxr-xr-x 2 a b 0 Jan 1 12:00 a\r\ndrwxr-xr-x 2 a b 0 Jan 1 12:00 b\r\n"},
                           {"/a/", "-rw-r--r-- 1 a b 4 Jan 1 12:00 in-a\r\n"},
                           {"/b/", "-rw-r--r-- 1 a b 6 Jan 1 12:00 in-b\r\n"}},
                          [cwdA, calls](ScriptedFtpPeer& p, const std::string& command, const std::string&) {
                            // Returning false hands the command to ServeStandard's own answer;
                            // true means the script has replied itself.
                            if (command != "CWD /a/") return false;
                            return cwdA(p, ++*calls);
                          });
  };
}

TEST_F(FtpIndexerTest, TransientFailureReconnectsAndRetriesAtTheEnd) {
  ScriptedFtpServer server(TwoDirectories([](ScriptedFtpPeer& p, int call) {
    if (call > 1) return false;
    p.Send("421 Service not available, closing control connection\r\n");
    return true;
  }));
  ASSERT_TRUE(Index(server.Port()));
  EXPECT_EQ(server.Connections(), 2);
  // The failed directory goes to the end of the queue and gets a second .tmd entry. Its files
  // point to that one: 2 + 4 + 4 = 10, while /b/ starts at 6.
  EXPECT_EQ(Tmd(), Dir("/") + Dir("/a/") + Dir("/b/") + Dir("/a/"));
  EXPECT_EQ(Tmn(), Record("in-b", 6, 6) + Record("in-a", 10, 4, true));
  EXPECT_EQ(Log(), kRule + ConnectLines(server.Port()) + "   /\n   /a/\n* Attempting Reconnet...\n" +
                       ConnectLines(server.Port()) + "   /b/\n   /a/\n" + kRule);
}

TEST_F(FtpIndexerTest, TransientFailureIsRetriedAFewTimesOnly) {
  ScriptedFtpServer server(TwoDirectories([](ScriptedFtpPeer& p, int) {
    p.Send("421 Try later\r\n");
    return true;
  }));
  ASSERT_TRUE(Index(server.Port()));
  // /a/ is tried once and retried three times. Each of the four 421 replies costs a reconnect, the
  // last one too, which makes 1 + 4 = 5 connections. Giving up on one directory does not fail the
  // walk.
  EXPECT_EQ(server.Connections(), 5);
  EXPECT_EQ(Tmd(), Dir("/") + Dir("/a/") + Dir("/b/") + Dir("/a/") + Dir("/a/") + Dir("/a/"));
  EXPECT_EQ(Tmn(), Record("in-b", 6, 6, true));
}

// Without a connection the directories left cannot be walked: the walk is not complete, and the
// previous pair stays.
TEST_F(FtpIndexerTest, FailedReconnectKeepsThePreviousPair) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) {
    if (peer.Index() > 0) return;  // closed at once: the reconnect fails
    TwoDirectories([](ScriptedFtpPeer& p, int) {
      p.Send("421 Bye\r\n");
      return true;
    })(peer);
  });
  const std::string previousTmd = Dir("/old/");
  const std::string previousTmn = Record("old", 0, 1, true);
  dir.Write("temp/index/FTPBOX.tmd", previousTmd);
  dir.Write("temp/index/FTPBOX.tmn", previousTmn);
  // Unlike a directory given up after its retries, a lost connection fails the whole run, even
  // though the root had already been listed.
  ASSERT_FALSE(Index(server.Port()));
  EXPECT_EQ(Tmd(), previousTmd);
  EXPECT_EQ(Tmn(), previousTmn);
  EXPECT_NE(Log().find("* Attempting Reconnet...\n"), std::string::npos);
  EXPECT_NE(Log().find("The connection to the site was lost, the previous index files are kept\n"), std::string::npos);
}

TEST_F(FtpIndexerTest, RefusedDirectoryAndRefusedListingKeepTheirEntriesOnly) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer,
                          {{"/", "drwxr-xr-x 2 a b 0 Jan 1 12:00 a\r\ndrwxr-xr-x 2 a b 0 Jan 1 12:00 b\r\n"
                                 "-rw-r--r-- 1 a b 2 Jan 1 12:00 top\r\n"},
                           {"/b/", "-rw-r--r-- 1 a b 6 Jan 1 12:00 in-b\r\n"}},
                          [](ScriptedFtpPeer& p, const std::string& command, const std::string& cwd) {
                            if (command != "LIST" || cwd != "/b/") return false;
                            p.Send("550 Permission denied\r\n");
                            return true;
                          });
  });
  ASSERT_TRUE(Index(server.Port()));
  // /a/ is refused by CWD (550); /b/ is entered but its LIST is refused: the root's listing, still
  // in the listing file, is not taken again.
  EXPECT_EQ(Tmd(), Dir("/") + Dir("/a/") + Dir("/b/"));
  // Had the old listing been read again for /b/, a second "top" with offset 6 would follow this
  // one.
  EXPECT_EQ(Tmn(), Record("top", 0, 2, true));
}

TEST_F(FtpIndexerTest, OnlyUsableListingLinesAreTaken) {
  // Each line tests one rule. Links, dot directories, lines without a name, and overlong names are
  // dropped, as are names holding '<' or '>', which would be taken for a record's mark.
  const std::string listing =
      "total 12\r\n"
      "lrwxrwxrwx 1 a b 4 Jan 1 12:00 link -> x\r\n"
      "drwxr-xr-x 2 a b 512 Jan 1 12:00 .\r\n"
      "drwxr-xr-x 2 a b 512 Jan 1 12:00 ..\r\n"
      "drwxr-xr-x 2 a b 512 Jan 1 12:00 .cache\r\n"
      "-rw-r--r-- 1 a b 7 Jan 1 12:00 .profile\r\n"
      "-rw-r--r-- 1 a b 10 Jan 1 12:00 we<ird\r\n"
      "-rw-r--r-- 1 a b 10 Jan 1 12:00 we>ird\r\n"
      "frw-r--r-- 1 a b 11 Jan 1 12:00 f-type\r\n"
      "-rw-r--r-- 1 a b 12\r\n" +
      ("-rw-r--r-- 1 a b 13 Jan 1 12:00 " + std::string(5000, 'n') + "\r\n") +
      "\r\n"
      "-rw-r--r-- 1 a b 14 Jan 1 12:00 cr\rjunk\r\n"
      "-rw-r--r-- 1 a b 9 Jan 1 12:00 last";
  ScriptedFtpServer server([listing](ScriptedFtpPeer& peer) { mvtest::ServeStandard(peer, {{"/", listing}}); });
  ASSERT_TRUE(Index(server.Port()));
  EXPECT_EQ(Tmd(), Dir("/"));
  // A type letter 'f' counts as a file, and a name ends at a carriage return, which leaves "cr".
  // The line "last" has no line end, so it is not taken and "cr" is the final record.
  EXPECT_EQ(Tmn(), Record(".profile", 0, 7) + Record("f-type", 0, 11) + Record("cr", 0, 14, true));
}

TEST_F(FtpIndexerTest, EightBitNamesAreKeptAsTheirBytesAndControlCharactersAreLoggedAsEscapes) {
  // A site that lists Latin-1 names (not UTF-8) and names holding control characters or '&': the index
  // files keep every name's bytes; the panel and the log file show each control character as \xNN and
  // each '&' as the markup's "&&".
  const std::string latin = "r\xe9pertoire";
  const std::string escape = "esc\x1b[2Jred";
  ScriptedFtpServer server([&](ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer, {{"/", "drwxr-xr-x 2 a b 0 Jan 1 12:00 " + latin + "\r\n"
                                       "drwxr-xr-x 2 a b 0 Jan 1 12:00 " + escape + "\r\n"
                                       "drwxr-xr-x 2 a b 0 Jan 1 12:00 tab\there\r\n"
                                       "drwxr-xr-x 2 a b 0 Jan 1 12:00 R&D\r\n"},
                                 {"/" + latin + "/", "-rw-r--r-- 1 a b 5 Jan 1 12:00 caf\xe9 cr\xe8me.txt\r\n"},
                                 {"/" + escape + "/", "-rw-r--r-- 1 a b 6 Jan 1 12:00 bell\x07.txt\r\n"}});
  });
  ASSERT_TRUE(Index(server.Port())) << console.Text();
  EXPECT_EQ(Tmd(), Dir("/") + Dir("/" + latin + "/") + Dir("/" + escape + "/") + Dir("/tab\there/") + Dir("/R&D/"));
  // The extra 3 bytes are the two slashes and the NUL: 2 + 10 + 3 = 15.
  const uint32_t latinOffset = 2, escapeOffset = latinOffset + static_cast<uint32_t>(latin.size()) + 3;
  EXPECT_EQ(Tmn(), Record("caf\xe9 cr\xe8me.txt", latinOffset, 5) + Record("bell\x07.txt", escapeOffset, 6, true));
  for (const std::string& text : {Log(), console.Text()}) {
    EXPECT_NE(text.find("   /" + latin + "/\n"), std::string::npos) << text;
    EXPECT_NE(text.find("   /esc\\x1b[2Jred/\n"), std::string::npos) << text;
    EXPECT_NE(text.find("   /tab\\x09here/\n"), std::string::npos) << text;
    EXPECT_NE(text.find("   /R&&D/\n"), std::string::npos) << text;  // the markup's literal ampersand
    // No raw escape or tab may appear anywhere in the text, not just in the path lines checked
    // above.
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\t'), std::string::npos) << text;
  }
}

TEST_F(FtpIndexerTest, ALineBreakInANameNeverForgesALine) {
  // A listing line ends at its line feed, so the name arrives cut there ("dir"): the rest of it is
  // no listing line, and no line of the log begins with it.
  mvtest::PyFtpServer ftp;
  ftp.MakeDirectory("dir\nwith newline");
  ASSERT_TRUE(ftp.Start());
  ASSERT_TRUE(Index(ftp.Port(), ftp.User().c_str(), ftp.Password().c_str())) << console.Text();
  EXPECT_EQ(Tmd(), Dir("/") + Dir("/dir/"));
  // Comparing the whole log is what proves the point: a line made from the rest of the name would
  // break the equality.
  EXPECT_EQ(Log(), kRule + ConnectLines(ftp.Port()) + "   /\n   /dir/\n" + kRule);
}

TEST_F(FtpIndexerTest, ANamedPipeAsTheSiteLogIsPassedOverWithoutWaiting) {
  // Opening a pipe for writing normally blocks until a reader comes, and there is none here, so an
  // indexer that waited would hang the test. For the same reason the checks use the console and
  // not Log().
  ASSERT_EQ(mkfifo(dir.File("temp/index/FTPBOX.log").c_str(), 0600), 0);
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer, {{"/", "-rw-r--r-- 1 a b 3 Jan 1 12:00 f\r\n"}});
  });
  ASSERT_TRUE(Index(server.Port())) << console.Text();
  EXPECT_EQ(Tmn(), Record("f", 0, 3, true));
  EXPECT_TRUE(console.Contains("   /\n"));
}

TEST_F(FtpIndexerTest, LongPathsAreNeverCut) {
  // The lengths work out as 1 + 249 + 1 = 251, and 4 more for "CWD " make 255. With "xx" the path
  // is 253 and the command 257; with "xxxxx" the path alone is 256.
  const std::string deep(249, 'd');  // "/<deep>/" is 251 characters: "CWD " and it still fit 255
  ScriptedFtpServer server([deep](ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer, {{"/", "drwxr-xr-x 2 a b 0 Jan 1 12:00 " + deep + "\r\n"
                                       "drwxr-xr-x 2 a b 0 Jan 1 12:00 " + deep + "xxxxx\r\n"
                                       "drwxr-xr-x 2 a b 0 Jan 1 12:00 " + deep + "xx\r\n"},
                                 {"/" + deep + "/", "-rw-r--r-- 1 a b 1 Jan 1 12:00 f\r\n"},
                                 {"/" + deep + "xx/", "-rw-r--r-- 1 a b 1 Jan 1 12:00 g\r\n"}});
  });
  ASSERT_TRUE(Index(server.Port()));
  // The 256-character path does not fit the queue; the 253-character one is queued, but its CWD
  // command would be too long and is not sent.
  EXPECT_EQ(Tmd(), Dir("/") + Dir("/" + deep + "/") + Dir("/" + deep + "xx/"));
  // The server would have served "g" from the 253-character directory, so its absence shows that
  // the directory was never entered.
  EXPECT_EQ(Tmn(), Record("f", 2, 1, true));
  for (const std::string& command : server.Commands()) EXPECT_NE(command, "CWD /" + deep + "xx/");
}

TEST_F(FtpIndexerTest, UnsafeMachineNameWritesNothing) {
  // The site name becomes part of file names, so one that climbs out of temp/index is refused
  // first: the empty console shows that not even the connection lines were reached.
  EXPECT_FALSE(FtpIndexSite(&console, host.DataDirectory(), "../evil", "u", "p", "127.0.0.1", 1));
  EXPECT_EQ(console.Text(), "");
  EXPECT_FALSE(ListingFileLeft());
}

}  // namespace
