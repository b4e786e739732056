// The FTP client against a scripted server: logon, the port override, PORT on the wire, listings
// over the data connection and the faults a real server will not show.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "mvftplogcapture.h"
#include "mvscriptedftp.h"
#include "mvtestenv.h"

namespace {

using mvtest::ScriptedFtpPeer;
using mvtest::ScriptedFtpServer;

// Runs the FTP session against a server whose answers each test scripts, and compares return
// values, the captured log and the commands the server received. Logon comes first, over a port
// set in the session beforehand, and the returned control socket is then handed to transfers,
// directory queries and the closing QUIT. Server scripts either follow the standard dialogue, with
// a hook that may answer single commands differently, or send raw text to produce a fault. After a
// failed transfer several tests issue one more command, to show that replies and commands still
// match up.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class FtpClientTest : public ::testing::Test {
 protected:
  // The server listens on a port known only at run time, so it must exist first and its port be
  // set before the logon connects.
  int Login(ScriptedFtpServer& server) {
    log.session.configuredPort = static_cast<uint32_t>(server.Port());
    return log.session.Login("indexer", "pw-secret", "127.0.0.1");
  }
  void Quit(int socket) {
    log.session.CommandF(socket, "QUIT");
    log.session.CloseSocket(socket);
  }
  mvtest::TempDataDir dir;
  mvtest::FtpLogCapture log{1500};
};

TEST_F(FtpClientTest, LogsOnThroughAMultiLineGreeting) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) {
    // "120 a moment" closes the preliminary reply, while both 220 lines carry a dash and leave the
    // greeting open. The client has to read on to the line that ServeStandard sends.
    peer.Send("120-Wait\r\n120 a moment\r\n220-Welcome\r\n220-more\r\n");
    mvtest::ServeStandard(peer, {{"/", ""}});
  });
  const int socket = Login(server);
  ASSERT_GE(socket, 0);
  EXPECT_EQ(log.session.controlSocket.Get(), socket);
  Quit(socket);
  const std::string port = std::to_string(server.Port());
  // The whole log is compared, so a stray line would fail the test too, such as one showing the
  // password.
  EXPECT_EQ(log.Text(), "  Overridding Ftp port number with " + port + "\nconnecting to 127.0.0.1 ...\nConnected to 127.0.0.1 port " +
                            port + "\n");
  const std::vector<std::string> expected = {"USER indexer", "PASS pw-secret", "QUIT"};
  EXPECT_EQ(server.Commands(), expected);
}

TEST_F(FtpClientTest, RefusedLogonKeepsThePasswordOutOfTheLog) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) {
    // The hook returns true when it has answered a command itself and false to leave it to the
    // standard dialogue.
    mvtest::ServeStandard(peer, {}, [](ScriptedFtpPeer& p, const std::string& command, const std::string&) {
      if (command.rfind("PASS", 0) != 0) return false;
      // A refusal in two lines: the client has to read up to the one with a space after the code.
      p.Send("530-Login incorrect.\r\n530 Go away\r\n");
      return true;
    });
  });
  EXPECT_EQ(Login(server), -1);
  // A failed logon leaves no socket behind in the session either.
  EXPECT_EQ(log.session.controlSocket.Get(), -1);
  EXPECT_TRUE(log.Contains("Logon as user indexer to 127.0.0.1 failed\nlogon failure, so quitting\n")) << log.Text();
  EXPECT_FALSE(log.Contains("pw-secret"));
}

TEST_F(FtpClientTest, UnexpectedGreetingIsPrintedAsData) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) {
    // The percent signs would be taken for conversions if the reply were used as a format string.
    // The log has to show them unchanged.
    peer.Send("421 Too many %s %n users\r\n");
    // The connection stays open, so the failure comes from the 421 and not from a lost connection.
    peer.WaitForClose();
  });
  EXPECT_EQ(Login(server), -1);
  EXPECT_TRUE(log.Contains("unk open msg \"421 Too many %s %n users\" 0")) << log.Text();
}

TEST_F(FtpClientTest, PeerThatNeverGreetsFailsWithinTheTimeLimit) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) { peer.WaitForClose(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Login(server), -1);
  // A loose bound, to tolerate slow machines; what matters is that the wait ends at all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(log.Contains("unk open msg \"\" 0")) << log.Text();
}

// One way for a greeting to end early, together with the reply code the session still holds from
// before.
struct GreetingCase {
  const char* name;
  int codeBefore;        // reply code left by an earlier session
  const char* greeting;  // sent before the server closes the connection
};

TEST_F(FtpClientTest, GreetingCutShortIsAnUnknownOpening) {
  const GreetingCase cases[] = {
      {"preliminary only", 0, "120 Wait a moment\r\n"},
      {"nothing after an earlier session", 221, ""},
  };
  for (const GreetingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one session, so the log and the reply code are set anew for each.
    log.Clear();
    const std::string greeting = c.greeting;
    ScriptedFtpServer server([greeting](ScriptedFtpPeer& peer) { peer.Send(greeting); });
    // 221 begins with 2, as a good greeting does. A client that judged by the old code when
    // nothing arrives would carry on with the logon.
    log.session.replyCode = c.codeBefore;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Login(server), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(log.Contains("unk open msg \"\" 0")) << log.Text();
    // No user name may be sent before the greeting is complete.
    EXPECT_TRUE(server.Commands().empty());
  }
}

TEST_F(FtpClientTest, StandardPortPrintsNoOverrideLine) {
  // 21 is the standard FTP port, so there is nothing to override.
  log.session.configuredPort = 21;
  log.session.limits.connectMs = 500;
  const int socket = log.session.Connect("127.0.0.1", "ftp", "tcp");
  // Something may or may not listen on port 21 of the test machine. Both outcomes are accepted,
  // and just the start of the log is compared.
  if (socket >= 0) log.session.CloseSocket(socket);
  EXPECT_EQ(log.Text().rfind("  connecting to 127.0.0.1 ...\n", 0), 0u) << log.Text();
  EXPECT_FALSE(log.Contains("Overridding"));
}

TEST_F(FtpClientTest, UnknownServiceAndRefusedConnectionAreReported) {
  // Port 21 again, so that no override line comes before the error. The log then holds the failed
  // lookup alone, without a connecting line.
  log.session.configuredPort = 21;
  EXPECT_EQ(log.session.Connect("127.0.0.1", "nosuchservice", "tcp"), -1);
  EXPECT_EQ(log.Text(), "  can't get \"nosuchservice\" service entry\n");

  log.Clear();
  int port;
  {
    // Lives just long enough to obtain a port number. Once the block ends nobody listens there,
    // and the connection is refused.
    ScriptedFtpServer closed([](ScriptedFtpPeer&) {});
    port = closed.Port();
  }
  log.session.configuredPort = static_cast<uint32_t>(port);
  EXPECT_EQ(log.session.Login("u", "p", "127.0.0.1"), -1);
  const std::string p = std::to_string(port);
  EXPECT_EQ(log.Text(), "  Overridding Ftp port number with " + p +
                            "\nconnecting to 127.0.0.1 ...\nCan't connect to 127.0.0.1 ftp service port " + p +
                            ".\nConnection to 127.0.0.1 failed\n");
}

TEST_F(FtpClientTest, ConnectToAPeerThatNeverAcceptsTimesOut) {
  // A listener whose queue is full drops further connection requests: the connect hangs.
  const int listener = mvplat::CreateTcpSocket();
  // Port 0 lets the system choose; LocalEndpoint reads the chosen port back below.
  mvplat::Ipv4Endpoint local{htonl(INADDR_LOOPBACK), 0};
  ASSERT_TRUE(mvplat::BindSocket(listener, local));
  // The smallest queue, so that a few connections fill it.
  ASSERT_TRUE(mvplat::ListenSocket(listener, 0));
  ASSERT_TRUE(mvplat::LocalEndpoint(listener, &local));
  std::vector<int> fillers;
  // Connects until an attempt hangs for 200 ms, the sign that the queue is full. The successful
  // ones stay open to keep their places.
  for (int i = 0; i < 4; ++i) {
    const int filler = mvplat::CreateTcpSocket();
    if (!mvplat::ConnectSocket(filler, local, 200)) {
      // The attempt that failed is not in the list, so it is closed here.
      mvplat::CloseSocket(filler);
      break;
    }
    fillers.push_back(filler);
  }
  log.session.configuredPort = local.port;
  log.session.limits.connectMs = 300;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(log.session.Connect("127.0.0.1", "ftp", "tcp"), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(log.Contains("Can't connect to 127.0.0.1 ftp service port " + std::to_string(local.port) + "."));
  // Closed only after the timed connect, since the full queue is what makes it hang.
  for (int fd : fillers) mvplat::CloseSocket(fd);
  mvplat::CloseSocket(listener);
}

TEST_F(FtpClientTest, ListingArrivesOverAnnouncedDataPort) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer, {{"/", "-rw-r--r-- 1 a b 5 Jan 1 12:00 x\r\n"}});
  });
  const int socket = Login(server);
  ASSERT_GE(socket, 0);
  const std::string file = dir.File("listing");
  // Gives 2 when the final reply is a 226; the failed transfers below give 0. The second file name
  // is a fallback for when the first cannot be created, so here both may be the same.
  EXPECT_EQ(log.session.Transfer(socket, "LIST", file.c_str(), file.c_str(), 'A'), 2);
  EXPECT_EQ(ReadAll(file), "-rw-r--r-- 1 a b 5 Jan 1 12:00 x\r\n");
  EXPECT_STREQ(log.session.reply, "226 Transfer complete");
  const uint16_t port = log.session.dataAddress.port;
  Quit(socket);
  const std::vector<std::string> commands = server.Commands();
  // USER, PASS, TYPE, PORT, LIST and QUIT, in that order.
  ASSERT_EQ(commands.size(), 6u);
  EXPECT_EQ(commands[2], "TYPE A");
  // PORT carries the port as two decimal bytes, high byte first: 40000 would be sent as 156,64.
  EXPECT_EQ(commands[3], "PORT 127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 0xFF));
  EXPECT_EQ(commands[4], "LIST");
  // Both the listening and the data socket are closed once the transfer is done.
  EXPECT_EQ(log.session.listenSocket.Get(), -1);
  EXPECT_EQ(log.session.dataSocket.Get(), -1);
}

TEST_F(FtpClientTest, RefusedListingOpensNoDataConnection) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer, {{"/", ""}}, [](ScriptedFtpPeer& p, const std::string& command, const std::string&) {
      if (command != "LIST") return false;
      p.Send("550 Permission denied\r\n");
      return true;
    });
  });
  const int socket = Login(server);
  ASSERT_GE(socket, 0);
  const std::string file = dir.File("listing");
  // The 550 comes in place of the preliminary 150, so the client must not wait for a data
  // connection and has to close the socket it listened on.
  EXPECT_EQ(log.session.Transfer(socket, "LIST", file.c_str(), file.c_str(), 'A'), 0);
  EXPECT_EQ(log.session.listenSocket.Get(), -1);
  EXPECT_EQ(log.session.PrintDir(socket), 2);  // the connection stays in step
  Quit(socket);
}

TEST_F(FtpClientTest, DataConnectionFromAnotherAddressIsRefused) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer, {{"/", ""}}, [](ScriptedFtpPeer& p, const std::string& command, const std::string&) {
      if (command != "LIST") return false;
      p.Send("150 Here it comes\r\n");
      p.SendData("-rw-r--r-- 1 a b 5 Jan 1 12:00 planted\r\n", "127.0.0.2");
      p.Send("425 Can't open data connection\r\n");
      return true;
    });
  });
  const int socket = Login(server);
  ASSERT_GE(socket, 0);
  const std::string file = dir.File("listing");
  EXPECT_EQ(log.session.Transfer(socket, "LIST", file.c_str(), file.c_str(), 'A'), 0);
  EXPECT_TRUE(log.Contains("accept for receiving error\n"));
  // The planted line must not be stored. ReadAll also gives an empty string for a file it cannot
  // open, so a missing file would pass as well.
  EXPECT_EQ(ReadAll(file), "");
  EXPECT_EQ(log.session.PrintDir(socket), 2);  // the 425 was read with the transfer
  Quit(socket);
}

TEST_F(FtpClientTest, DataConnectionThatNeverComesTimesOut) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer, {{"/", ""}}, [](ScriptedFtpPeer& p, const std::string& command, const std::string&) {
      if (command != "LIST") return false;
      // The final 425 is sent together with the 150, so it is already on its way while the client
      // still waits for the data connection.
      p.Send("150 Here it comes\r\n425 Never mind\r\n");
      return true;
    });
  });
  const int socket = Login(server);
  ASSERT_GE(socket, 0);
  // Shortened after the logon, to keep the wait for the missing connection brief.
  log.session.limits.acceptMs = 200;
  const std::string file = dir.File("listing");
  EXPECT_EQ(log.session.Transfer(socket, "LIST", file.c_str(), file.c_str(), 'A'), 0);
  EXPECT_TRUE(log.Contains("accept for receiving error\n"));
  Quit(socket);
}

TEST_F(FtpClientTest, UncreatableFileStillReadsTheDataAndTheFinalReply) {
  ScriptedFtpServer server([](ScriptedFtpPeer& peer) {
    mvtest::ServeStandard(peer, {{"/", std::string(20000, 'd')}});
  });
  const int socket = Login(server);
  ASSERT_GE(socket, 0);
  // The directory "missing" is never created, so opening fails for the long name and for the short
  // one with error 2, no such file.
  const std::string bad = dir.File("missing/listing");
  const std::string worse = dir.File("missing/l");
  // Drops the logon's lines, so the whole log of the transfer can be compared.
  log.Clear();
  // Still 2: the data is read although it cannot be stored, and the server's final reply is taken.
  EXPECT_EQ(log.session.Transfer(socket, "LIST", bad.c_str(), worse.c_str(), 'A'), 2);
  EXPECT_EQ(log.Text(), "failed to open file " + bad + " (2)\nTrying shorting name " + worse +
                            " \nStill failed to open file " + worse + " (2)\n");
  // Gets its own reply, which shows that nothing of the transfer was left unread.
  EXPECT_EQ(log.session.PrintDir(socket), 2);
  Quit(socket);
}

TEST_F(FtpClientTest, TransferWithoutControlConnectionIsIgnored) {
  // Without a control socket the call ends with 0 and a single log line, before the file or the
  // network matters.
  EXPECT_EQ(log.session.Transfer(-1, "LIST", "x", "x", 'A'), 0);
  EXPECT_EQ(log.Text(), "no ctrl_skt, ignored\n");
  EXPECT_EQ(log.session.CloseSocket(-1), -1);
}

}  // namespace
