// Reply lines, reply folding and command sending, over a socket pair.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "mvftplogcapture.h"

namespace {

// fds[0] is the client's end, handed to the session, and fds[1] plays the server. Replies are
// written before the client reads and wait in the socket buffer, so one thread is enough.
class FtpReplyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  // ServerCloses sets fds[1] to -1, which keeps the descriptor from being closed twice.
  void TearDown() override {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  void ServerSends(const std::string& bytes) {
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void ServerCloses() {
    close(fds[1]);
    fds[1] = -1;
  }
  // What is still unread on the client's side.
  std::string Unread() {
    // MSG_DONTWAIT ends the loop when nothing is queued instead of blocking. The bytes are
    // consumed, so the next case starts with an empty socket.
    std::string rest;
    char buffer[256];
    ssize_t r;
    while ((r = recv(fds[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) rest.append(buffer, static_cast<size_t>(r));
    return rest;
  }
  // Takes everything sent since the previous call, so each check sees only the commands after the
  // last one.
  std::string ServerReceived() {
    std::string got;
    char buffer[2048];
    ssize_t r;
    while ((r = recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) got.append(buffer, static_cast<size_t>(r));
    return got;
  }
  mvtest::FtpLogCapture log{300};
  int fds[2] = {-1, -1};
};

// code is the number the line starts with, or 0 when it has none.
struct LineCase {
  const char* bytes;
  int code;
  const char* text;
};

TEST_F(FtpReplyTest, ReadsOneLineAndTrimsItsEnd) {
  const LineCase cases[] = {
      {"220 Ready\r\n", 220, "220 Ready"},
      {"A\r\n", 0, "A\r"},                 // trimming stops at 2 characters
      {"250 done   \r\n", 250, "250 done"},  // blanks go too
      {"  7x\r\n", 7, "  7x"},
      {"-12 odd\r\n", -12, "-12 odd"},
      {"hello\r\n", 0, "hello"},
      {"230-first\n", 230, "230-first"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    // NEXT stands for the following reply and must still be unread afterwards: a reader that takes
    // bytes past the line feed would lose the start of it.
    ServerSends(std::string(c.bytes) + "NEXT");
    EXPECT_EQ(log.session.ReadReplyLine(fds[0]), c.code);
    EXPECT_STREQ(log.session.reply, c.text);
    EXPECT_EQ(Unread(), "NEXT");
  }
}

struct ReplyCase {
  const char* bytes;
  int result;
  const char* lastLine;
};

TEST_F(FtpReplyTest, FoldsMultiLineReplies) {
  // A reply opened by "230-" ends only at "230 " with the same code, so the 250 line in between is
  // passed over. The result is usually the first digit, 421 giving 4, but 550 comes back whole. A
  // line with 999 does not end the reply, and reading goes on to the 200.
  const ReplyCase cases[] = {
      {"220-Welcome\r\n220-more\r\n220 Ready\r\n", 2, "220 Ready"},
      {"230-Hello\r\n  second line\r\n230 Logged in\r\n", 2, "230 Logged in"},
      {"230-Hello\r\n250 other code\r\n230 Logged in\r\n", 2, "230 Logged in"},
      {"550 No such file\r\n", 550, "550 No such file"},
      {"421 Closing\r\n", 4, "421 Closing"},
      {"331 Password\r\n", 3, "331 Password"},
      {"999 strange\r\n200 ok\r\n", 2, "200 ok"},
      {"hello\r\n", 0, "hello"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Reset so that the code of the previous case cannot influence this one.
    log.session.replyCode = 0;
    ServerSends(std::string(c.bytes) + "NEXT");
    EXPECT_EQ(log.session.ReadReply(fds[0]), c.result);
    EXPECT_STREQ(log.session.reply, c.lastLine);
    EXPECT_EQ(Unread(), "NEXT");
  }
}

TEST_F(FtpReplyTest, AReplyCutByTheServerEndsWithItsCode) {
  // The final "220 " line never comes. The code of the opening line still gives 2, and an orderly
  // close is not logged as a receive error.
  ServerSends("220-Welcome\r\n");
  ServerCloses();
  EXPECT_EQ(log.session.ReadReply(fds[0]), 2);
  EXPECT_EQ(log.session.ReadReplyLine(fds[0]), 0);  // closed: nothing received, code 0
  EXPECT_FALSE(log.Contains("socket recv"));
}

// The observer has no context argument, so it records into a global, which each test clears before
// installing it.
std::vector<std::pair<size_t, bool>> g_receives;
void RecordReceive(int, size_t requested, long, bool peek) { g_receives.emplace_back(requested, peek); }

TEST_F(FtpReplyTest, LongLineIsOnePeekOneReceiveThenSingleBytes) {
  const std::string line = "200 " + std::string(96, 'x') + "\r\n";  // 100 characters and CR LF
  ServerSends(line + "250 next\r\n");
  g_receives.clear();
  mvplat::SetReceiveObserverForTests(RecordReceive);
  EXPECT_EQ(log.session.ReadReplyLine(fds[0]), 200);
  mvplat::SetReceiveObserverForTests(nullptr);
  // The line has 102 bytes. The peek at 82 finds no line end, so those 82 are taken at once and
  // the remaining 20 one by one, which cannot run into the next reply.
  std::vector<std::pair<size_t, bool>> expected = {{82, true}, {82, false}};
  for (int i = 0; i < 20; ++i) expected.emplace_back(1, false);
  EXPECT_EQ(g_receives, expected);
  EXPECT_EQ(Unread(), "250 next\r\n");
}

TEST_F(FtpReplyTest, ShortLineIsReceivedAtOnce) {
  ServerSends("220 Ready\r\n230 more\r\n");
  g_receives.clear();
  mvplat::SetReceiveObserverForTests(RecordReceive);
  EXPECT_EQ(log.session.ReadReplyLine(fds[0]), 220);
  mvplat::SetReceiveObserverForTests(nullptr);
  // The peek sees the line feed, so exactly the 11 bytes of the first line are received and the
  // second stays queued.
  const std::vector<std::pair<size_t, bool>> expected = {{82, true}, {11, false}};
  EXPECT_EQ(g_receives, expected);
}

TEST_F(FtpReplyTest, LineOverTheLimitIsCutAndItsRestIsTheNextLine) {
  // The line is 4 + 4100 = 4104 characters long. The first read keeps 4000 and the second returns
  // the other 104, which have no leading number and so give code 0.
  const std::string line = "200 " + std::string(4100, 'y') + "\r\n";
  ServerSends(line);
  EXPECT_EQ(log.session.ReadReplyLine(fds[0]), 200);
  EXPECT_EQ(std::string(log.session.reply).size(), 4000u);
  EXPECT_EQ(log.session.ReadReplyLine(fds[0]), 0);
  EXPECT_EQ(std::string(log.session.reply), std::string(104, 'y'));
}

TEST_F(FtpReplyTest, FailedPeekIsReported) {
  // A pipe has data to read but does not accept recv, which makes the peek fail. That gives -1 and
  // a log line, whereas a descriptor of -1 gives 0.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(write(pipeFds[1], "220 x\r\n", 7), 7);
  EXPECT_EQ(log.session.ReadReplyLine(pipeFds[0]), -1);  // not a socket: the peek fails
  EXPECT_EQ(log.session.ReadReply(pipeFds[0]), -1);
  EXPECT_EQ(log.Text(), "socket recv\nsocket recv\n");
  close(pipeFds[0]);
  close(pipeFds[1]);
  EXPECT_EQ(log.session.ReadReplyLine(-1), 0);
  EXPECT_EQ(log.session.ReadReply(-1), 0);
}

TEST_F(FtpReplyTest, SilentPeerEndsTheReplyWithinTheTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(log.session.ReadReply(fds[0]), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ServerSends("220-first\r\n");  // and one that stops in the middle of a reply
  // The time limit also applies between the lines of a reply; the code already read still gives 2.
  EXPECT_EQ(log.session.ReadReply(fds[0]), 2);
}

TEST_F(FtpReplyTest, CommandsGoOutWithCrLfAndShortFormatsOnly) {
  ServerSends("250 ok\r\n");
  EXPECT_EQ(log.session.CommandF(fds[0], "CWD %s", "/pub/a dir/"), 2);
  EXPECT_EQ(ServerReceived(), "CWD /pub/a dir/\r\n");

  const std::string longPath(252, 'p');  // "CWD " + 252 = 256 characters: refused, not cut
  EXPECT_EQ(log.session.CommandF(fds[0], "CWD %s", longPath.c_str()), 0);
  EXPECT_EQ(log.session.replyCode, 0);
  EXPECT_EQ(ServerReceived(), "");
  // "CWD " and 251 characters make 255, the longest command that is accepted.
  const std::string fits(251, 'p');
  ServerSends("250 ok\r\n");
  EXPECT_EQ(log.session.CommandF(fds[0], "CWD %s", fits.c_str()), 2);
  EXPECT_EQ(ServerReceived(), "CWD " + fits + "\r\n");

  // 5000 bytes make four full pieces and one of 904, and the return value is their total.
  const std::string big(5000, 'z');  // sent in full through pieces of 1024
  EXPECT_EQ(log.session.SendAll(fds[0], big.data(), big.size()), 5000);
  EXPECT_EQ(ServerReceived(), big);
  EXPECT_EQ(log.session.SendLine(-1, "NOOP"), -1);
  EXPECT_EQ(log.session.Command(-1, "NOOP"), 0);
}

TEST_F(FtpReplyTest, SendingToAClosedPeerFailsWithoutASignal) {
  ServerCloses();
  // Writing to a closed peer raises SIGPIPE by default, which would end the whole test program, so
  // reaching the checks is part of the result.
  const std::string big(300000, 'z');
  EXPECT_LE(log.session.SendAll(fds[0], big.data(), big.size()), 0);
  EXPECT_EQ(log.session.Command(fds[0], "NOOP"), 0);
}

struct ChangeDirCase {
  const char* replies;
  int result;
  const char* sent;
};

TEST_F(FtpReplyTest, ChangeDirFallsBackToXcwdOnlyFor500) {
  // Where the fallback is expected, both replies are queued in advance: the 500 answers CWD and
  // the next one answers XCWD. A 501 is also a syntax error but must not cause a second command.
  const ChangeDirCase cases[] = {
      {"250 ok\r\n", 2, "CWD /a/\r\n"},
      {"550 no\r\n", 5, "CWD /a/\r\n"},
      {"421 bye\r\n", 4, "CWD /a/\r\n"},
      {"501 syntax\r\n", 5, "CWD /a/\r\n"},
      {"500 what\r\n250 ok\r\n", 2, "CWD /a/\r\nXCWD /a/\r\n"},
      {"500 what\r\n550 no\r\n", 5, "CWD /a/\r\nXCWD /a/\r\n"},
      {"junk\r\n", 0, "CWD /a/\r\n"},
  };
  for (const ChangeDirCase& c : cases) {
    SCOPED_TRACE(c.replies);
    ServerSends(c.replies);
    EXPECT_EQ(log.session.ChangeDir(fds[0], "/a/"), c.result);
    EXPECT_EQ(ServerReceived(), c.sent);
  }
  // A null or empty path gives 5 as if refused, without a command: the ServerReceived check below
  // finds only PWD and XPWD.
  EXPECT_EQ(log.session.ChangeDir(fds[0], nullptr), 5);
  EXPECT_EQ(log.session.ChangeDir(fds[0], ""), 5);
  ServerSends("500 what\r\n257 \"/\"\r\n");
  EXPECT_EQ(log.session.PrintDir(fds[0]), 2);
  EXPECT_EQ(ServerReceived(), "PWD\r\nXPWD\r\n");
}

TEST(FtpPortCommand, CarriesAddressAndPortBytes) {
  char text[48];
  // htonl puts the bytes in memory in the order 192, 168, 0, 5, whatever the machine's byte order.
  // The port is split into high and low byte: 515 = 2 * 256 + 3 gives "2,3".
  const uint32_t address = htonl((192u << 24) | (168u << 16) | (0u << 8) | 5u);
  FormatPortCommand(text, sizeof text, address, 515);
  EXPECT_STREQ(text, "PORT 192,168,0,5,2,3");
  FormatPortCommand(text, sizeof text, htonl(0x7F000001), 65535);
  EXPECT_STREQ(text, "PORT 127,0,0,1,255,255");
}

}  // namespace
