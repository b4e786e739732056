// Listing-line fields and the FTP site list look-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "apps/mvservicehost.h"
#include "mvtestenv.h"
#include "netutils/mvftpindexer.h"
#include "netutils/mvftplisting.h"
#include "netutils/mvftpsites.h"

namespace {

// One listing line with the results expected from the three parsers, which the test calls
// separately on that same line.
struct ListingCase {
  const char* line;
  bool directory;
  const char* name;
  int32_t size;
};

TEST(FtpListing, ParsesLongFormatLines) {
  // Sizes are kept in 32 bits and wrap: 4294967297 gives 1, and 3000000000 gives -1294967296. A
  // number ends at its first non-digit, so 12ab is 12. Blanks before the name are skipped while
  // those inside it stay. A line with too few fields gives an empty name and size 0, yet a lone
  // "d" still counts as a directory.
  const ListingCase cases[] = {
      {"drwxr-xr-x   2 ftp  ftp      512 Jan  1 12:00 pub", true, "pub", 512},
      {"-rw-r--r--   1 ftp  ftp  777 Jan  1 12:00 my file.mp3", false, "my file.mp3", 777},
      {"-rw-r--r--   1 ftp  ftp  3000000000 Jan  1  2020 big.iso", false, "big.iso", static_cast<int32_t>(3000000000u)},
      {"-rw-r--r--   1 ftp  ftp  4294967296 Jan  1  2020 four.gib", false, "four.gib", 0},
      {"-rw-r--r--   1 ftp  ftp  4294967297 Jan  1  2020 past", false, "past", 1},
      {"-rw-r--r--   1 ftp  ftp  -5 Jan  1  2020 neg", false, "neg", -5},
      {"-rw-r--r--   1 ftp  ftp  12ab Jan  1  2020 x", false, "x", 12},
      {"-rw-r--r--\t1 ftp ftp 9 Jan 1 2020 tab", false, "", 0},  // a tab is no separator
      {"-rw-r--r-- 1 ftp ftp 9 Jan 1 2020   lead", false, "lead", 9},
      {"-rw-r--r-- 1 ftp", false, "", 0},
      {"", false, "", 0},
      {"d", true, "", 0},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ListingIsDirectory(c.line), c.directory);
    EXPECT_STREQ(ListingName(c.line), c.name);
    EXPECT_EQ(ListingSize(c.line), c.size);
  }
}

class FtpSiteListTest : public ::testing::Test {
 protected:
  void SetUp() override { host.ReadConfig(); }
  // The outputs are reset first, so a failed look-up cannot pass on values left by an earlier one.
  // A second call overwrites the results of the first.
  bool Find(const char* ip) {
    user[0] = password[0] = hostName[0] = '\0';
    port = -1;
    return FindFtpSite(host.DataDirectory(), ip, user, password, hostName, &port);
  }
  mvtest::TempDataDir dir;
  MvServiceHost host;
  char user[kFtpSiteFieldSize];
  char password[kFtpSiteFieldSize];
  char hostName[kFtpSiteFieldSize];
  int port = -1;
};

TEST_F(FtpSiteListTest, FindsTheSiteAmongTheCountedOnes) {
  dir.Write("data/FtpSites.txt",
            "2\n10.0.0.4\nu4\np4\nhost4\n21\n10.0.0.5\nuser five\npass%5\nftp.example.test\n2121\n"
            "10.0.0.6\nu6\np6\nh6\n21\n");
  ASSERT_TRUE(Find("10.0.0.5"));
  EXPECT_STREQ(user, "user five");
  EXPECT_STREQ(password, "pass%5");
  EXPECT_STREQ(hostName, "ftp.example.test");
  EXPECT_EQ(port, 2121);
  EXPECT_FALSE(Find("10.0.0.6"));  // beyond the count
  EXPECT_FALSE(Find("10.0.0.50"));
}

TEST_F(FtpSiteListTest, CrLfLineEndsAreLineBreaks) {
  dir.Write("data/FtpSites.txt", "1\r\n10.0.0.5\r\nuser\r\npass\r\nhost\r\n2121\r\n");
  ASSERT_TRUE(Find("10.0.0.5"));
  EXPECT_STREQ(user, "user");
  EXPECT_STREQ(password, "pass");
  EXPECT_STREQ(hostName, "host");
  EXPECT_EQ(port, 2121);
}

TEST_F(FtpSiteListTest, KeysMatchExactlyIgnoringCase) {
  dir.Write("data/FtpSites.txt", "2\nAbC\nu\np\nh\n21\n10.0.0.7 \nu\np\nh\n21\n");
  EXPECT_TRUE(Find("abc"));
  EXPECT_FALSE(Find("10.0.0.7"));  // the key has a trailing blank
}

TEST_F(FtpSiteListTest, ShortOrMissingListsReportNothing) {
  EXPECT_FALSE(Find("10.0.0.5"));  // no list at all
  const char* lists[] = {
      "",
      "5\n10.0.0.1\nu\np\nh\n21\n",        // count beyond the sites present
      "1\n10.0.0.5\nuser\npass\nhost\n",   // the port line is missing
      "1\n10.0.0.5\nuser\n",               // most lines are missing
  };
  // Each list replaces the one before in the same file. The last two contain the right address and
  // a user line, yet user must stay empty: an incomplete site fills in nothing.
  for (const char* list : lists) {
    SCOPED_TRACE(list);
    dir.Write("data/FtpSites.txt", list);
    EXPECT_FALSE(Find("10.0.0.5"));
    EXPECT_STREQ(user, "");
  }
}

TEST_F(FtpSiteListTest, OverlongLineKeepsTheLinesInStep) {
  // Of the 400 characters 254 are kept, and the other 146 must be dropped. If they were read as
  // the next line, they would become the password and shift every later field, so the second site
  // would no longer be found.
  const std::string longUser(400, 'u');
  dir.Write("data/FtpSites.txt", "2\n10.0.0.1\n" + longUser + "\np\nh\n21\n10.0.0.2\nu2\np2\nh2\n2222\n");
  ASSERT_TRUE(Find("10.0.0.2"));
  EXPECT_STREQ(user, "u2");
  EXPECT_EQ(port, 2222);
  ASSERT_TRUE(Find("10.0.0.1"));
  EXPECT_EQ(std::string(user), std::string(254, 'u'));
}

}  // namespace
