// How FTP listings reach the console: the EPSV and PASV replies, a PASV reply naming another host
// (scripted server), and in a network namespace of the test's own against pyftpdlib: data
// connections that leave no TIME-WAIT socket behind, and a console whose firewall drops inbound
// connections (active mode blocked) indexed in passive and in auto mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apps/mvservicehost.h"
#include "mvftplogcapture.h"
#include "mvisolation.h"
#include "mvpyftpd.h"
#include "mvscriptedftp.h"
#include "mvtestenv.h"
#include "netutils/mvftpindexer.h"

namespace {

using mvtest::ScriptedFtpPeer;
using mvtest::ScriptedFtpServer;

uint32_t Address(int a, int b, int c, int d) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                            static_cast<uint8_t>(d)};
  uint32_t address = 0;
  std::memcpy(&address, bytes, sizeof bytes);
  return address;
}

TEST(FtpPassiveReplies, EpsvAndPasvRepliesGiveTheirPorts) {
  const struct {
    const char* reply;
    bool ok;
    uint16_t port;
  } epsv[] = {
      {"229 Entering Extended Passive Mode (|||6446|)", true, 6446},
      {"229 EPSV ok (!!!1!)", true, 1},
      {"229 Entering Extended Passive Mode (|||65536|)", false, 0},
      {"229 Entering Extended Passive Mode (||6446|)", false, 0},
      {"229 Entering Extended Passive Mode (|||0|)", false, 0},
      {"229 Entering Extended Passive Mode", false, 0},
      {"229 (|||12a|)", false, 0},
  };
  for (const auto& c : epsv) {
    uint16_t port = 0;
    EXPECT_EQ(ParseEpsvReply(c.reply, &port), c.ok) << c.reply;
    if (c.ok) {
      EXPECT_EQ(port, c.port) << c.reply;
    }
  }
  const struct {
    const char* reply;
    bool ok;
    uint32_t address;
    uint16_t port;
  } pasv[] = {
      {"227 Entering Passive Mode (127,0,0,1,19,137)", true, Address(127, 0, 0, 1), 19 * 256 + 137},
      {"227 Entering Passive Mode 10,1,2,3,4,5", true, Address(10, 1, 2, 3), 4 * 256 + 5},
      {"227 =192,168,0,9,255,255", true, Address(192, 168, 0, 9), 65535},
      {"227 Entering Passive Mode (127,0,0,1,256,1)", false, 0, 0},
      {"227 Entering Passive Mode (127,0,0,1,19)", false, 0, 0},
      {"227 Entering Passive Mode (127,0,0,1,0,0)", false, 0, 0},
      {"227 Entering Passive Mode", false, 0, 0},
  };
  for (const auto& c : pasv) {
    uint32_t address = 0;
    uint16_t port = 0;
    EXPECT_EQ(ParsePasvReply(c.reply, &address, &port), c.ok) << c.reply;
    if (c.ok) {
      EXPECT_EQ(address, c.address) << c.reply;
      EXPECT_EQ(port, c.port) << c.reply;
    }
  }
}

// The safe form of passive mode: data only from the server itself, never from where a reply points.
TEST(FtpPassiveReplies, PasvReplyNamingAnotherHostIsRefused) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer, {{"/", "-rw-r--r-- 1 a b 5 Jan 1 12:00 x\r\n"}},
                          [](ScriptedFtpPeer& p, const std::string& command, const std::string&) {
                            if (command == "EPSV") {
                              p.Send("500 EPSV not understood\r\n");
                              return true;
                            }
                            if (command == "PASV") {
                              p.Send("227 Entering Passive Mode (10,250,3,4,19,137)\r\n");
                              return true;
                            }
                            return false;
                          });
  });
  mvtest::TempDataDir dir;
  MvServiceHost host;
  host.ReadConfig();
  mvtest::FtpLogCapture console{2000};
  EXPECT_TRUE(FtpIndexSite(&console, host.DataDirectory(), "FTPBOX", "u", "p", "127.0.0.1", server.Port(),
                           MvWalkLimits{}, MvFtpMode::Passive))
      << console.Text();
  EXPECT_TRUE(console.Contains("PASV reply names 10.250.3.4, not the server 127.0.0.1: refused\n")) << console.Text();
  EXPECT_EQ(dir.Read("temp/index/FTPBOX.tmd"), std::string("/") + '\0');
  EXPECT_EQ(dir.Read("temp/index/FTPBOX.tmn"), ">");  // the end mark alone: nothing was listed
  int epsv = 0;
  for (const std::string& command : server.Commands()) {
    EXPECT_NE(command, "LIST");
    epsv += command == "EPSV";
  }
  EXPECT_EQ(epsv, 1);  // refused once: PASV from then on
}

// A server that connects back only once the listing is asked for and cannot (425 to LIST): in auto
// mode that is a missed data connection too, and the site goes on in passive mode.
TEST(FtpPassiveReplies, AutoModeTakesA425ToTheListingAsAMissedConnection) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) {
    const bool first = peer.Index() == 0;
    mvtest::ServeStandard(peer, {{"/", ""}}, [first](ScriptedFtpPeer& p, const std::string& command, const std::string&) {
      if (first && command == "LIST") {
        p.Send("425 Can't open data connection.\r\n");
        return true;
      }
      if (command == "EPSV" || command == "PASV") {
        p.Send("502 Not here.\r\n");
        return true;
      }
      return false;
    });
  });
  mvtest::TempDataDir dir;
  MvServiceHost host;
  host.ReadConfig();
  mvtest::FtpLogCapture console{2000};
  EXPECT_TRUE(FtpIndexSite(&console, host.DataDirectory(), "FTPBOX", "u", "p", "127.0.0.1", server.Port(),
                           MvWalkLimits{}, MvFtpMode::Auto))
      << console.Text();
  EXPECT_TRUE(console.Contains("No data connection came in active mode: the site is listed in passive mode from here on"))
      << console.Text();
  EXPECT_EQ(server.Connections(), 2);
  const std::vector<std::string> commands = server.Commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "EPSV"), commands.end());
}

// A server that neither connects back nor answers the listing (its own connect stuck behind the
// console's firewall): auto mode gives the first active listing only its short trial, not the full
// reply limit, then goes on in passive mode.
TEST(FtpPassiveReplies, AutoModeGivesASilentActiveListingOnlyItsTrial) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) {
    const bool first = peer.Index() == 0;
    mvtest::ServeStandard(peer, {{"/", ""}}, [first](ScriptedFtpPeer&, const std::string& command, const std::string&) {
      return first && command == "LIST";  // no reply, no connection
    });
  });
  mvtest::TempDataDir dir;
  MvServiceHost host;
  host.ReadConfig();
  mvtest::FtpLogCapture console{2000};
  FtpTimeLimits& limits = FtpSiteTimeLimits();
  const FtpTimeLimits saved = limits;
  limits.activeTrialMs = 300;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(FtpIndexSite(&console, host.DataDirectory(), "FTPBOX", "u", "p", "127.0.0.1", server.Port(),
                           MvWalkLimits{}, MvFtpMode::Auto))
      << console.Text();
  const auto waited = std::chrono::steady_clock::now() - start;
  limits = saved;
  EXPECT_LT(waited, std::chrono::milliseconds(limits.replyTotalMs / 2));
  EXPECT_TRUE(console.Contains("No data connection came in active mode: the site is listed in passive mode from here on"))
      << console.Text();
  EXPECT_EQ(dir.Read("temp/index/FTPBOX.tmn"), ">");
  EXPECT_EQ(server.Connections(), 2);
}

// A server that connects back as soon as it is told the port, and cannot (425 to PORT): in auto
// mode the listing is not even asked for in active mode.
TEST(FtpPassiveReplies, AutoModeTakesA425ToPortAsAMissedConnection) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer, {{"/", ""}}, [](ScriptedFtpPeer& p, const std::string& command, const std::string&) {
      if (command.rfind("PORT ", 0) == 0) {
        p.Send("425 Can't connect to specified address.\r\n");
        return true;
      }
      if (command == "EPSV" || command == "PASV") {
        p.Send("502 Not here.\r\n");
        return true;
      }
      return false;
    });
  });
  mvtest::TempDataDir dir;
  MvServiceHost host;
  host.ReadConfig();
  mvtest::FtpLogCapture console{2000};
  EXPECT_TRUE(FtpIndexSite(&console, host.DataDirectory(), "FTPBOX", "u", "p", "127.0.0.1", server.Port(),
                           MvWalkLimits{}, MvFtpMode::Auto))
      << console.Text();
  EXPECT_TRUE(console.Contains("No data connection came in active mode: the site is listed in passive mode from here on"))
      << console.Text();
  const std::vector<std::string> commands = server.Commands();
  EXPECT_EQ(std::find(commands.begin(), commands.end(), "LIST"), commands.end());
  EXPECT_EQ(server.Connections(), 2);
}

// --- pyftpdlib in the test's own network namespace ------------------------------------------------

constexpr int kDirectories = 30;

class FtpModesInNamespace : public ::testing::Test {
 protected:
  void SetUpServer() {
    mvtest::PyFtpServer::Options options;
    options.passivePortFirst = 20000 + (getpid() % 5000);
    options.passivePortCount = 20;
    ftp_ = std::make_unique<mvtest::PyFtpServer>(options);
    for (int i = 0; i < kDirectories; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "d%02d/f%02d.txt", i, i);
      ftp_->WriteFile(name, "abc");
    }
    ASSERT_TRUE(ftp_->Start());
  }
  static std::string ExpectedTmd() {
    std::string tmd = std::string("/") + '\0';
    for (int i = 0; i < kDirectories; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "/d%02d/", i);
      tmd += std::string(name) + '\0';
    }
    return tmd;
  }
  bool Index(MvFtpMode mode) {
    return FtpIndexSite(&console_, host_.DataDirectory(), "FTPBOX", ftp_->User().c_str(), ftp_->Password().c_str(),
                        "127.0.0.1", ftp_->Port(), MvWalkLimits{}, mode);
  }
  // TIME-WAIT sockets of the namespace, those of the control connections (to or from the server's
  // port) left out.
  int DataTimeWaitSockets() const {
    const std::string command =
        "ss -Htan state time-wait 2>/dev/null | grep -v -e ':" + std::to_string(ftp_->Port()) + " ' | wc -l";
    FILE* ss = popen(command.c_str(), "r");
    if (ss == nullptr) return -1;
    int count = -1;
    if (std::fscanf(ss, "%d", &count) != 1) count = -1;
    pclose(ss);
    return count;
  }
  // The console's firewall: inbound connections only to the FTP server's own ports (its control
  // port and its passive range), so the server's active-mode connections back are dropped.
  bool BlockInboundConnections() const {
    const std::string allowed = std::to_string(ftp_->Port()) + ", " + std::to_string(PassiveFirst()) + "-" +
                                std::to_string(PassiveFirst() + 19);
    const std::string rules = "nft -f - <<'EOF'\n"
                              "table inet mvconsole {\n"
                              "  chain input {\n"
                              "    type filter hook input priority 0; policy accept;\n"
                              "    tcp flags & (syn | ack) == syn tcp dport != { " + allowed + " } drop\n"
                              "  }\n"
                              "}\n"
                              "EOF\n";
    return std::system(rules.c_str()) == 0;
  }
  static int PassiveFirst() { return 20000 + (getpid() % 5000); }

  mvtest::TempDataDir dir_;
  MvServiceHost host_;
  mvtest::FtpLogCapture console_{1500};
  std::unique_ptr<mvtest::PyFtpServer> ftp_;
};

TEST_F(FtpModesInNamespace, DataConnectionsLeaveNoTimeWaitSocketsOnTheServer) {
  MV_RUN_IN_OWN_NAMESPACE();
  host_.ReadConfig();
  SetUpServer();
  ASSERT_EQ(DataTimeWaitSockets(), 0);
  for (const MvFtpMode mode : {MvFtpMode::Active, MvFtpMode::Passive}) {
    ASSERT_TRUE(Index(mode)) << console_.Text();
    EXPECT_EQ(dir_.Read("temp/index/FTPBOX.tmd"), ExpectedTmd());
    // One data connection per directory (31 a walk), and none of them lingers.
    EXPECT_LE(DataTimeWaitSockets(), 1) << (mode == MvFtpMode::Active ? "active" : "passive");
    console_.Clear();
  }
}

TEST_F(FtpModesInNamespace, ActiveModeBlockedIsIndexedInPassiveAndAutoMode) {
  MV_RUN_IN_OWN_NAMESPACE();
  if (std::system("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nft (Debian nftables) is not installed";
  host_.ReadConfig();
  SetUpServer();
  ASSERT_TRUE(BlockInboundConnections());

  // Active mode: no listing arrives, so the walk is not complete and leaves no pair.
  EXPECT_FALSE(Index(MvFtpMode::Active)) << console_.Text();
  EXPECT_FALSE(dir_.Exists("temp/index/FTPBOX.tmd"));
  EXPECT_TRUE(console_.Contains("accept for receiving error")) << console_.Text();
  EXPECT_TRUE(console_.Contains("The listing of / was not received whole, the previous index files are kept"))
      << console_.Text();
  console_.Clear();

  ASSERT_TRUE(Index(MvFtpMode::Passive)) << console_.Text();
  EXPECT_EQ(dir_.Read("temp/index/FTPBOX.tmd"), ExpectedTmd());
  EXPECT_EQ(dir_.Read("temp/index/FTPBOX.tmn").size(), kDirectories * (std::string("f00.txt").size() + 9));
  EXPECT_FALSE(console_.Contains("error")) << console_.Text();
  console_.Clear();

  ASSERT_TRUE(Index(MvFtpMode::Auto)) << console_.Text();
  EXPECT_EQ(dir_.Read("temp/index/FTPBOX.tmd"), ExpectedTmd());
  EXPECT_EQ(dir_.Read("temp/index/FTPBOX.tmn").size(), kDirectories * (std::string("f00.txt").size() + 9));
  const std::string line = "  &g&No data connection came in active mode: the site is listed in passive mode from here on\n";
  const std::string text = console_.Text();
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "said once";
  EXPECT_FALSE(console_.Contains(ftp_->Password()));
}

}  // namespace
