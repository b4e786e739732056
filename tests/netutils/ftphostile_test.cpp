// FTP sites that would keep a walk going for ever, one scripted server per fault: endless greetings,
// endless preliminary replies, replies and data that trickle in, listings too large to hold, names
// that would lead out of the listed directory, and stops in the middle of a walk. Each walk ends
// within its bound, and nothing is written outside temp/index.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "apps/mvservicehost.h"
#include "mvftplogcapture.h"
#include "mvscriptedftp.h"
#include "mvtestenv.h"
#include "netutils/mvftpindexer.h"
#include "platform/shutdown_wait.h"

namespace {

namespace fs = std::filesystem;
using mvtest::ScriptedFtpPeer;
using mvtest::ScriptedFtpServer;
using Clock = std::chrono::steady_clock;

std::string Dir(const std::string& path) { return path + std::string(1, '\0'); }

std::string DirLine(const std::string& name) { return "drwxr-xr-x 2 a b 0 Jan 1 12:00 " + name + "\r\n"; }
std::string FileLine(const std::string& name, int size) {
  return "-rw-r--r-- 1 a b " + std::to_string(size) + " Jan 1 12:00 " + name + "\r\n";
}

// Every file below root, except what lies under temp/index.
std::set<std::string> FilesOutsideTempIndex(const std::string& root) {
  std::set<std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).string();
    if (relative.rfind("temp/index", 0) == 0) continue;
    files.insert(relative);
  }
  return files;
}

class FtpHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.ReadConfig();
    WritePreviousPair();
    before = FilesOutsideTempIndex(dir.Path());
  }
  void TearDown() override { EXPECT_EQ(FilesOutsideTempIndex(dir.Path()), before); }
  bool Index(int port, const MvWalkLimits& limits = MvWalkLimits{}) {
    const auto start = Clock::now();
    const bool indexed = FtpIndexSite(&console, dir.Path().c_str(), "HOSTILE", "u", "p", "127.0.0.1", port, limits);
    took = Clock::now() - start;
    return indexed;
  }
  // The pair of an earlier complete run, which a walk that does not complete must leave as it was.
  void WritePreviousPair() {
    dir.Write("temp/index/HOSTILE.tmd", kPreviousDir);
    dir.Write("temp/index/HOSTILE.tmn", kPreviousNames);
  }
  bool PreviousPairKept() {
    return dir.Read("temp/index/HOSTILE.tmd") == kPreviousDir && dir.Read("temp/index/HOSTILE.tmn") == kPreviousNames &&
           !dir.Exists("temp/index/HOSTILE.tmd.new") && !dir.Exists("temp/index/HOSTILE.tmn.new");
  }
  const std::string kPreviousDir = Dir("/old/");
  const std::string kPreviousNames = std::string("old.txt>") + std::string(8, '\0');
  std::string Log() { return dir.Read("temp/index/HOSTILE.log"); }
  bool LogHas(const std::string& needle) { return Log().find(needle) != std::string::npos; }

  mvtest::TempDataDir dir;
  MvServiceHost host;
  mvtest::FtpLogCapture console{3000};
  std::set<std::string> before;
  Clock::duration took{};
};

TEST_F(FtpHostileTest, EndlessMultiLineGreetingEndsAtTheLineLimit) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) { peer.SendUntilClosed("220-Welcome, and more to come\r\n", 0); });
  EXPECT_FALSE(Index(server.Port()));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(LogHas("reply longer than its line limit, given up\n")) << Log();
  EXPECT_TRUE(PreviousPairKept());
}

TEST_F(FtpHostileTest, EndlessPreliminaryRepliesEndAtTheirCount) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) { peer.SendUntilClosed("120 Ready in a moment\r\n", 1); });
  EXPECT_FALSE(Index(server.Port()));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(LogHas("too many preliminary replies, given up\n")) << Log();
  EXPECT_TRUE(PreviousPairKept());
}

TEST_F(FtpHostileTest, TricklingReplyEndsAtTheReplyTimeLimit) {
  // Each byte comes well within the receive limit, but the reply as a whole never ends.
  FtpSiteTimeLimits().replyTotalMs = 1000;
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) { peer.SendUntilClosed("2", 100); });
  EXPECT_FALSE(Index(server.Port()));
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(LogHas("reply not complete within its time limit, given up\n")) << Log();
  EXPECT_TRUE(PreviousPairKept());
}

TEST_F(FtpHostileTest, TricklingDataEndsAtTheTransferTimeLimitAndTheSiteIsNotIndexed) {
  FtpSiteTimeLimits().transferTotalMs = 1000;
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer, {{"/", ""}}, [](ScriptedFtpPeer& p, const std::string& command, const std::string&) {
      if (command != "LIST") return false;
      p.Send("150 Here it comes\r\n");
      p.SendData(std::string(100, 'x'), "127.0.0.1", 200);
      p.Send("226 Done\r\n");
      return true;
    });
  });
  EXPECT_FALSE(Index(server.Port()));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_TRUE(LogHas("data transfer not complete within its time limit, given up\n")) << Log();
  EXPECT_TRUE(LogHas("The site broke off the walk, the previous index files are kept\n")) << Log();
  EXPECT_TRUE(PreviousPairKept());
}

// A listing without end, over a data connection the server never closes, against the listing's
// byte bound and against the walking time.
ScriptedFtpServer::Script EndlessListing(int pauseMs) {
  return [pauseMs](ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer, {{"/", ""}}, [pauseMs](ScriptedFtpPeer& p, const std::string& command, const std::string&) {
      if (command != "LIST") return false;
      p.Send("150 Here it comes\r\n");
      p.StreamData(FileLine("again.txt", 1), pauseMs, 20000);
      p.Send("226 Done\r\n");
      return true;
    });
  };
}

TEST_F(FtpHostileTest, EndlessListingEndsAtItsByteLimitAndKeepsThePreviousPair) {
  ScriptedFtpServer server(EndlessListing(0));
  MvWalkLimits limits;
  limits.ftpMaxListingBytes = 65536;
  EXPECT_FALSE(Index(server.Port(), limits));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(LogHas("  &R&The listing of / passed FtpMaxListingBytes (65536 bytes): the walk ends, the previous "
                     "index files are kept\n"))
      << Log();
  EXPECT_FALSE(LogHas("The site broke off the walk")) << Log();
  EXPECT_TRUE(PreviousPairKept());
}

TEST_F(FtpHostileTest, TricklingListingEndsAtIndexMaxSecondsAndKeepsThePreviousPair) {
  // One line every 200 ms: every receive comes well within its limit, and the transfer's own limit is
  // far away.
  ScriptedFtpServer server(EndlessListing(200));
  MvWalkLimits limits;
  limits.maxSeconds = 2;
  EXPECT_FALSE(Index(server.Port(), limits));
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  EXPECT_TRUE(LogHas("  &R&The walk of / passed IndexMaxSeconds (2 seconds): the walk ends, the previous index files "
                     "are kept\n"))
      << Log();
  EXPECT_TRUE(PreviousPairKept());
}

TEST_F(FtpHostileTest, HugeListingOfSubdirectoriesSpillsAndEndsAtTheTimeLimit) {
  // More subdirectories than the queue keeps in memory; every CWD is refused, and the walk's time
  // limit ends it long before they are all tried (on a slow machine already while the listing is
  // read).
  std::string listing = FileLine("top.txt", 3);
  constexpr int kDirs = 300000;
  listing.reserve(kDirs * 40);
  for (int i = 0; i < kDirs; ++i) listing += DirLine("d" + std::to_string(i));
  ScriptedFtpServer server([&listing](ScriptedFtpPeer& peer) { mvtest::ServeStandard(peer, {{"/", listing}}); });
  MvWalkLimits limits;
  limits.maxSeconds = 2;
  EXPECT_TRUE(Index(server.Port(), limits));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(LogHas("Index limit reached:&0& 2 seconds (IndexMaxSeconds)\n")) << Log().substr(0, 2000);
  // The directories tried are the first ones listed, in their order.
  const std::string tmd = dir.Read("temp/index/HOSTILE.tmd");
  std::string expected = Dir("/");
  for (int i = 0; expected.size() < tmd.size(); ++i) expected += Dir("/d" + std::to_string(i) + "/");
  EXPECT_EQ(tmd, expected);
  EXPECT_EQ(dir.Read("temp/index/HOSTILE.tmn").substr(0, 8), "top.txt>");
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.File("temp/index"))) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"HOSTILE.log", "HOSTILE.tmd", "HOSTILE.tmn"}));
}

TEST_F(FtpHostileTest, NamesThatLeaveTheDirectoryAreNeverQueued) {
  // On an FTP site only '/' separates directories: "c\d" is a name like any other.
  const std::string listing = DirLine("a/b") + DirLine("..") + DirLine(".") + DirLine("../../etc") + DirLine("c\\d") +
                              "drwxr-xr-x 2 a b 0 Jan 1 12:00 nul" + std::string(1, '\0') + "/../x\r\n" +
                              DirLine("ok") + FileLine("f<g", 1) + FileLine("fine", 2);
  ScriptedFtpServer server([&listing](ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer, {{"/", listing}, {"/ok/", ""}, {"/c\\d/", ""}});
  });
  EXPECT_TRUE(Index(server.Port()));
  EXPECT_EQ(dir.Read("temp/index/HOSTILE.tmd"), Dir("/") + Dir("/c\\d/") + Dir("/ok/"));
  std::set<std::string> cwds;
  for (const std::string& command : server.Commands())
    if (command.rfind("CWD", 0) == 0) cwds.insert(command);
  EXPECT_EQ(cwds, (std::set<std::string>{"CWD /", "CWD /c\\d/", "CWD /ok/"}));
  EXPECT_EQ(dir.Read("temp/index/HOSTILE.tmn").substr(0, 5), "fine>");
}

// A listing that the server announces but does not deliver whole is not the directory's listing:
// the walk is not complete, the previous pair and its files stay, and the log says why.
TEST_F(FtpHostileTest, ListingNotReceivedWholeKeepsThePreviousPair) {
  struct Case {
    const char* what;
    std::function<void(ScriptedFtpPeer&)> list;
  };
  const std::string half = FileLine("first.txt", 1) + "-rw-r--r-- 1 a b 2 Jan 1 12:00 sec";
  const Case cases[] = {
      {"data connection closed in the middle",
       [&half](ScriptedFtpPeer& p) {
         p.Send("150 Here it comes\r\n");
         p.SendData(half);
         p.Send("426 Connection closed; transfer aborted\r\n");
       }},
      {"data connection from a foreign address",
       [](ScriptedFtpPeer& p) {
         p.Send("150 Here it comes\r\n");
         p.SendData(FileLine("planted.txt", 5), "127.0.0.2");
         p.Send("226 Done\r\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WritePreviousPair();
    ScriptedFtpServer server([&c](ScriptedFtpPeer& peer) {
      mvtest::ServeStandard(peer, {{"/", DirLine("sub") + FileLine("root.txt", 1)}, {"/sub/", ""}},
                            [&c](ScriptedFtpPeer& p, const std::string& command, const std::string& cwd) {
                              if (command != "LIST" || cwd != "/sub/") return false;
                              c.list(p);
                              return true;
                            });
    });
    FtpSiteTimeLimits().acceptMs = 500;
    EXPECT_FALSE(Index(server.Port()));
    EXPECT_TRUE(PreviousPairKept());
    EXPECT_TRUE(LogHas("The listing of /sub/ was not received whole, the previous index files are kept\n")) << Log();
  }
}

TEST_F(FtpHostileTest, PathTooLongForTheQueueIsReported) {
  const std::string deep(300, 'd');
  ScriptedFtpServer server([&deep](ScriptedFtpPeer& peer) { mvtest::ServeStandard(peer, {{"/", DirLine(deep)}}); });
  EXPECT_TRUE(Index(server.Port()));
  EXPECT_TRUE(LogHas("  &g&(path too long, skipped)&0& /" + deep + "/\n")) << Log();
}

TEST_F(FtpHostileTest, RecordLimitEndsTheIndexWithAValidPair) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer, {{"/", FileLine("a", 1) + FileLine("b", 2) + FileLine("c", 3) + DirLine("sub")},
                                 {"/sub/", FileLine("d", 4)}});
  });
  MvWalkLimits limits;
  limits.maxRecords = 2;
  EXPECT_TRUE(Index(server.Port(), limits));
  const std::string tmn = dir.Read("temp/index/HOSTILE.tmn");
  ASSERT_EQ(tmn.size(), 20u);
  EXPECT_EQ(tmn.substr(0, 2), "a<");
  EXPECT_EQ(tmn.substr(10, 2), "b>");
  EXPECT_TRUE(LogHas("Index limit reached:&0& 2 name records (IndexMaxRecords)\n")) << Log();
}

// A tree without end: every directory holds one subdirectory "n", and the server calls back at
// every CWD with the number of CWDs so far.
ScriptedFtpServer::Script EndlessChain(std::function<void(int)> onCwd, int cwdDelayMs = 0) {
  return [onCwd, cwdDelayMs](ScriptedFtpPeer& peer) {
    int cwds = 0;
    mvtest::ServeStandard(peer, {}, [&](ScriptedFtpPeer& p, const std::string& command, const std::string&) {
      if (command.rfind("CWD ", 0) == 0) {
        if (cwdDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(cwdDelayMs));
        onCwd(++cwds);
        p.Send("250 Changed\r\n");
        return true;
      }
      if (command != "LIST") return false;
      p.Send("150 Here\r\n");
      p.SendData(DirLine("n") + FileLine("f", 1));
      p.Send("226 Done\r\n");
      return true;
    });
  };
}

TEST_F(FtpHostileTest, StopRequestInTheMiddleOfAWalkKeepsThePreviousPair) {
  std::atomic<bool> stop{false};
  ScriptedFtpServer server(EndlessChain([&stop](int cwds) {
    if (cwds == 5) stop = true;
  }));
  MvWalkLimits limits;
  limits.stopRequested = [&stop] { return stop.load(); };
  EXPECT_FALSE(Index(server.Port(), limits));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(PreviousPairKept());
  EXPECT_TRUE(LogHas("Indexing stopped, the previous index files are kept\n")) << Log();
}

TEST_F(FtpHostileTest, ShutDownInTheMiddleOfAWalkKeepsThePreviousPair) {
  ScriptedFtpServer server(EndlessChain([](int cwds) {
    if (cwds == 5) mvplat::SetShutdownInProgress(true);
  }));
  const bool indexed = Index(server.Port());
  mvplat::SetShutdownInProgress(false);
  EXPECT_FALSE(indexed);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(PreviousPairKept());
}

TEST_F(FtpHostileTest, TimeLimitEndsAnEndlessTreeWithAValidPair) {
  ScriptedFtpServer server(EndlessChain([](int) {}, 100));
  MvWalkLimits limits;
  limits.maxSeconds = 1;
  EXPECT_TRUE(Index(server.Port(), limits));
  EXPECT_LT(took, std::chrono::seconds(5));
  const std::string tmn = dir.Read("temp/index/HOSTILE.tmn");
  ASSERT_GE(tmn.size(), 9u);
  EXPECT_EQ(tmn[tmn.size() - 9], '>');
  EXPECT_TRUE(LogHas("Index limit reached:&0& 1 seconds (IndexMaxSeconds)\n")) << Log();
}

}  // namespace
