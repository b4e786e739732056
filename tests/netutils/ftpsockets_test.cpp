// Every path of an FTP site's indexing ends with the client's sockets and files closed: the
// descriptors of the process are the same before and after.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/mvservicehost.h"
#include "mvftplogcapture.h"
#include "mvpyftpd.h"
#include "mvtestenv.h"
#include "netutils/mvftpclient.h"
#include "netutils/mvftpindexer.h"

namespace {

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

struct SiteCase {
  const char* what;
  bool rightPassword;
  bool indexDirectory;  // temp/index exists, so the index files can be created
  bool indexed;
};

TEST(FtpSocketsTest, NoPathLeavesADescriptorOpen) {
  const SiteCase cases[] = {
      {"walked", true, true, true},
      {"logon refused", false, true, false},
      {"index files cannot be created", true, false, false},
  };
  mvtest::PyFtpServer ftp;
  ftp.WriteFile("a.txt", "abc");
  ftp.WriteFile("pub/b.txt", "b");
  ASSERT_TRUE(ftp.Start());
  for (const SiteCase& c : cases) {
    SCOPED_TRACE(c.what);
    mvtest::TempDataDir dir;
    MvServiceHost host;
    host.ReadConfig();
    if (!c.indexDirectory) std::filesystem::remove_all(dir.File("temp/index"));
    mvtest::FtpLogCapture console{2000};
    const size_t before = OpenDescriptors();
    const std::string password = c.rightPassword ? ftp.Password() : "wrong";
    EXPECT_EQ(FtpIndexSite(&console, host.DataDirectory(), "FTPBOX", ftp.User().c_str(), password.c_str(), "127.0.0.1",
                           ftp.Port()),
              c.indexed);
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

}  // namespace
