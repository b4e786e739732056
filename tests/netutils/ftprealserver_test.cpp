// The FTP client against a real server (pyftpdlib on loopback): logon as a user and anonymously,
// directory changes, and a listing received over an active-mode data connection.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mvftplogcapture.h"
#include "mvpyftpd.h"
#include "mvtestenv.h"

namespace {

class FtpRealServerTest : public ::testing::Test {
 protected:
  // The port is copied after Start and before any logon, because Login takes no port argument. A
  // failed Start ends the set-up, and the test body is then not run.
  void SetUp() override {
    ftp.WriteFile("pub/my file.mp3", std::string(777, 'm'));
    ftp.MakeDirectory("pub/sub dir");
    ASSERT_TRUE(ftp.Start());
    log.session.configuredPort = static_cast<uint32_t>(ftp.Port());
  }
  // A listing file that cannot be opened gives an empty string, so the searches in it fail.
  std::string Listing() {
    std::ifstream in(dir.File("listing"), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  mvtest::TempDataDir dir;
  mvtest::PyFtpServer ftp;
  mvtest::FtpLogCapture log{10000};
};

TEST_F(FtpRealServerTest, UserChangesDirectoryAndListsIt) {
  const int socket = log.session.Login(ftp.User().c_str(), ftp.Password().c_str(), "127.0.0.1");
  ASSERT_GE(socket, 0) << log.Text();
  EXPECT_EQ(log.session.PrintDir(socket), 2);
  EXPECT_EQ(log.session.ChangeDir(socket, "/pub/"), 2);
  const std::string file = dir.File("listing");
  EXPECT_EQ(log.session.Transfer(socket, "LIST", file.c_str(), file.c_str(), 'A'), 2) << log.Text();
  const std::string listing = Listing();
  // 777 is the number of bytes written in SetUp; the blanks around it rule out a match inside a
  // longer number.
  EXPECT_NE(listing.find(" 777 "), std::string::npos) << listing;
  EXPECT_NE(listing.find(" my file.mp3\r\n"), std::string::npos) << listing;
  // A file's line starts with '-' and a directory's with 'd', so the first character alone tells
  // which entry came first.
  EXPECT_EQ(listing[0], '-');  // sorted: "my file.mp3" before "sub dir"
  // A refused change gives 5 and leaves the session open, so QUIT can still be sent on the same
  // socket.
  EXPECT_EQ(log.session.ChangeDir(socket, "/no such/"), 5);
  log.session.CommandF(socket, "QUIT");
  EXPECT_EQ(log.session.CloseSocket(socket), -1);
  EXPECT_FALSE(log.Contains("error")) << log.Text();
  EXPECT_FALSE(log.Contains(ftp.Password())) << log.Text();
}

TEST_F(FtpRealServerTest, AnonymousLogsOnAndWrongPasswordIsRefused) {
  const int socket = log.session.Login("anonymous", "guest@", "127.0.0.1");
  ASSERT_GE(socket, 0) << log.Text();
  log.session.CommandF(socket, "QUIT");
  log.session.CloseSocket(socket);
  // Cleared so that the checks below see only the refused logon.
  log.Clear();
  EXPECT_EQ(log.session.Login(ftp.User().c_str(), "wrong-pw", "127.0.0.1"), -1);
  EXPECT_TRUE(log.Contains("logon failure, so quitting")) << log.Text();
  EXPECT_FALSE(log.Contains("wrong-pw"));
}

}  // namespace
