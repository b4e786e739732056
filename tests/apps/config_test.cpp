// moravel.ini: the table of keys with their ranges, the line forms the reader accepts, the
// messages of a refused file and the warnings of unknown keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/mvservicehost.h"
#include "apps/mvsettings.h"
#include "mvtestenv.h"

using ::testing::HasSubstr;
using mvtest::TempDataDir;

namespace {

const std::string kTimes = "IndexRefresh=1\nIndexExpire=2\nNameExpire=3\n";

// What one Read left behind. The settings are kept beside the error and the warnings, so a test
// can check the values and the messages of the same run.
struct ReadResult {
  bool ok = false;
  std::string error;
  std::vector<std::string> warnings;
  MvSettings settings;
};

// Runs the reader on a text in memory. The path handed to Read is not opened here; it is the name
// the expected messages carry.
ReadResult ReadText(const std::string& text) {
  ReadResult result;
  // fmemopen wants a writable buffer, so the text is copied. The copy has to outlive the stream,
  // which is closed before the return.
  std::string bytes = text;
  FILE* file = fmemopen(bytes.data(), bytes.size(), "r");
  // A fresh temporary file has no content either, so the case with an empty text still reaches
  // Read with a valid stream.
  if (file == nullptr) file = std::tmpfile();  // fmemopen refuses a size of 0
  result.ok = result.settings.Read(file, "/d/moravel.ini", &result.error, &result.warnings);
  std::fclose(file);
  return result;
}

// A text that must be read without an error, and the IndexRefresh it must give. The other two
// times are 2 and 3 in all rows and are checked in the loop.
struct AcceptedCase {
  const char* name;
  std::string ini;
  int64_t refresh;
};

// Each row varies the form of the lines, not their meaning. In laterLineWins, kTimes first sets
// IndexRefresh to 1 and the appended line sets 7, so a reader that kept the first value would
// fail.
TEST(SettingsTest, AcceptedLineForms) {
  const AcceptedCase cases[] = {
      {"plain", "IndexRefresh=7\nIndexExpire=2\nNameExpire=3\n", 7},
      {"blanksAroundEquals", "IndexRefresh = 7\nIndexExpire =2\nNameExpire= 3\n", 7},
      {"tabsAndIndent", "\tIndexRefresh\t=\t7\t\n  IndexExpire=2\nNameExpire=3\n", 7},
      {"caseBlindKeys", "indexrefresh=7\nINDEXEXPIRE=2\nnameexpire=3\n", 7},
      {"sectionsAndBlankLines", "[one]\n\n   \nIndexRefresh=7\n[two]\nIndexExpire=2\n\t\nNameExpire=3\n", 7},
      {"comments", "; times\n# more\nIndexRefresh=7   ; an hour\nIndexExpire=2 # two\nNameExpire=3\n", 7},
      {"crlf", "IndexRefresh=7\r\nIndexExpire=2\r\nNameExpire=3\r\n", 7},
      {"lastLineWithoutBreak", "IndexExpire=2\nNameExpire=3\nIndexRefresh=7", 7},
      {"laterLineWins", kTimes + "IndexRefresh=7\n", 7},
      {"utf8Mark", "\xEF\xBB\xBFIndexRefresh=7\nIndexExpire=2\nNameExpire=3\n", 7},
      {"largest", "IndexRefresh=2147483647\nIndexExpire=2\nNameExpire=3\n", 2147483647},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult r = ReadText(c.ini);
    // The values mean nothing after a refusal, so the test stops here and prints the reader's own
    // message; the rows behind it are then not run.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.settings.Number("IndexRefresh"), c.refresh);
    EXPECT_EQ(r.settings.Number("IndexExpire"), 2);
    EXPECT_EQ(r.settings.Number("NameExpire"), 3);
  }
}

// A text that must be refused. The message is compared as a whole, so a change to its wording or
// to a range in the key table has to be made here too.
struct RefusedCase {
  std::string ini;
  const char* message;  // the whole expected message
};

TEST(SettingsTest, RefusedValuesNameTheFileLineKeyAndValue) {
  const RefusedCase cases[] = {
      {"IndexRefresh=1h\n", "/d/moravel.ini, line 1: IndexRefresh = '1h': not a plain decimal number of seconds from 1 to 2147483647"},
      {kTimes + "IndexMaxRecords=abc\n", "/d/moravel.ini, line 4: IndexMaxRecords = 'abc': not a plain decimal number of file names from 1 to 4294967295"},
      {"IndexRefresh=3600 seconds\n", "/d/moravel.ini, line 1: IndexRefresh = '3600 seconds': not a plain decimal number of seconds from 1 to 2147483647"},
      {"\nIndexExpire=\n", "/d/moravel.ini, line 2: IndexExpire = '': not a plain decimal number of seconds from 1 to 2147483647"},
      {"NameExpire\n", "/d/moravel.ini, line 1: NameExpire = '': not a plain decimal number of seconds from 1 to 2147483647"},
      {"IndexRefresh=0\n", "/d/moravel.ini, line 1: IndexRefresh = '0': not a plain decimal number of seconds from 1 to 2147483647"},
      {"IndexRefresh=-5\n", "/d/moravel.ini, line 1: IndexRefresh = '-5': not a plain decimal number of seconds from 1 to 2147483647"},
      {"IndexRefresh=+5\n", "/d/moravel.ini, line 1: IndexRefresh = '+5': not a plain decimal number of seconds from 1 to 2147483647"},
      {"IndexRefresh=2147483648\n", "/d/moravel.ini, line 1: IndexRefresh = '2147483648': not a plain decimal number of seconds from 1 to 2147483647"},
      {"IndexRefresh=99999999999999999999\n", "/d/moravel.ini, line 1: IndexRefresh = '99999999999999999999': not a plain decimal number of seconds from 1 to 2147483647"},
      {"IndexRefresh=0x10\n", "/d/moravel.ini, line 1: IndexRefresh = '0x10': not a plain decimal number of seconds from 1 to 2147483647"},
      {kTimes + "MaintenanceEvery=-1\n", "/d/moravel.ini, line 4: MaintenanceEvery = '-1': not a plain decimal number of seconds (0: only on request) from 0 to 2147483647"},
      {kTimes + "ProbesInFlight=0\n", "/d/moravel.ini, line 4: ProbesInFlight = '0': not a plain decimal number of records probed together from 1 to 16384"},
      {kTimes + "ProbesInFlight=16385\n", "/d/moravel.ini, line 4: ProbesInFlight = '16385': not a plain decimal number of records probed together from 1 to 16384"},
      {"IndexRefresh=\x01\x7f\n", "/d/moravel.ini, line 1: IndexRefresh = '\\x01\\x7F': not a plain decimal number of seconds from 1 to 2147483647"},
      {"IndexExpire=2\nNameExpire=3\n", "Invalid (or missing) time values in moravel.ini: /d/moravel.ini has no IndexRefresh line"},
      {"", "Invalid (or missing) time values in moravel.ini: /d/moravel.ini has no IndexRefresh line"},
      {std::string(5000, 'x') + "\n", "/d/moravel.ini, line 1: the line is longer than 4096 characters"},
  };
  for (const RefusedCase& c : cases) {
    // The cut keeps the row of 5000 characters from flooding the output.
    SCOPED_TRACE(c.ini.substr(0, 60));
    const ReadResult r = ReadText(c.ini);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.message);
  }
}

TEST(SettingsTest, UnknownKeysAndRepeatsGiveWarningsAndAreNotRefused) {
  const ReadResult r = ReadText("Foo=1\n" + kTimes + "Bar\nIndexRefresh=9\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.settings.Number("IndexRefresh"), 9);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "/d/moravel.ini, line 1: unknown key 'Foo' is passed over",
                            "/d/moravel.ini, line 5: unknown key 'Bar' is passed over",
                            "/d/moravel.ini, line 6: IndexRefresh is set again; the value of line 2 is replaced",
                        }));
}

TEST(SettingsTest, OptionalKeysTakeTheirFallbacks) {
  const ReadResult absent = ReadText(kTimes);
  ASSERT_TRUE(absent.ok);
  EXPECT_EQ(absent.settings.Number("IndexMaxRecords"), 10000000);
  EXPECT_EQ(absent.settings.Number("IndexMaxSeconds"), 21600);
  EXPECT_EQ(absent.settings.Number("MaintenanceEvery"), 0);
  EXPECT_EQ(absent.settings.Number("ProbesInFlight"), 4096);
  // Number gives 0 both for an absent key and for a written 0; Given tells the two apart.
  EXPECT_FALSE(absent.settings.Given("MaintenanceEvery"));
  // Every value here differs from its fallback above, so a key that was passed over would show.
  // The lower-case key must reach the same row as its usual spelling.
  const ReadResult given =
      ReadText(kTimes + "IndexMaxRecords=500\nindexmaxseconds=60\nMaintenanceEvery=86400\nProbesInFlight=1\n");
  ASSERT_TRUE(given.ok);
  EXPECT_EQ(given.settings.Number("IndexMaxRecords"), 500);
  EXPECT_EQ(given.settings.Number("IndexMaxSeconds"), 60);
  EXPECT_EQ(given.settings.Number("MaintenanceEvery"), 86400);
  EXPECT_EQ(given.settings.Line("MaintenanceEvery"), 6);
  EXPECT_EQ(given.settings.Number("ProbesInFlight"), 1);
}

// Checks the key table itself, without reading a file, so a new row with an impossible range or
// fallback is caught here.
TEST(SettingsTest, EveryRowIsWellFormed) {
  for (const MvSettingKey& key : MvSettingKeys()) {
    SCOPED_TRACE(key.name);
    // A row with words takes one of a list and has no numeric range to check. The list is
    // separated by '|', so an empty one or one of bare separators fails.
    if (key.words != nullptr) {
      EXPECT_NE(std::string(key.words).find_first_not_of('|'), std::string::npos);
    } else {
      EXPECT_LE(key.min, key.max);
      // A required key has to be in the file, so its fallback is not held to the range. An
      // optional key's fallback must be a value that the file itself could give.
      if (!key.required) {
        EXPECT_GE(key.fallback, key.min);
        EXPECT_LE(key.fallback, key.max);
      }
    }
  }
}

// ReadConfig is given no path: it has to find the file in the test's directory and report that
// directory as the data directory. IndexMaxSeconds is left out of the file, so its 21600 is the
// fallback coming through the host.
TEST(ConfigFileTest, TheHostReadsTheWorkingDirectorysFile) {
  TempDataDir dir;
  dir.Write("moravel.ini", "IndexRefresh = 3600\nIndexExpire=2\nNameExpire=3\nIndexMaxRecords=5\n");
  MvServiceHost host;
  host.ReadConfig();
  EXPECT_EQ(host.IndexRefresh(), 3600);
  EXPECT_EQ(host.IndexExpire(), 2);
  EXPECT_EQ(host.NameExpire(), 3);
  EXPECT_EQ(host.IndexMaxRecords(), 5u);
  EXPECT_EQ(host.IndexMaxSeconds(), 21600u);
  EXPECT_STREQ(host.DataDirectory(), dir.Path().c_str());
}

TEST(ConfigFileTest, ARefusedFileEndsTheStartWithItsMessage) {
  TempDataDir dir;
  dir.Write("moravel.ini", kTimes + "IndexRefresh=1h\n");
  MvServiceHost host;
  // The exit status is 0 even for a refused file, so only the text on stderr tells a refusal from
  // a normal end. EXPECT_EXIT runs the call in a child process, which keeps the test program
  // alive.
  EXPECT_EXIT(host.ReadConfig(), ::testing::ExitedWithCode(0),
              HasSubstr(dir.File("moravel.ini") + ", line 4: IndexRefresh = '1h': not a plain decimal number"));
}

TEST(ConfigFileTest, UnknownKeysWarnOnStderr) {
  TempDataDir dir;
  dir.Write("moravel.ini", kTimes + "IndexRefesh=60\n");
  MvServiceHost host;
  ::testing::internal::CaptureStderr();
  // This call must return: a misspelt key gives a warning and does not end the process. The
  // capture has to begin before it and be collected after it.
  host.ReadConfig();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("MoravelSearch: warning: " + dir.File("moravel.ini") + ", line 4: unknown key 'IndexRefesh' is passed over"));
}

// Values are matched without regard to case and given back in one spelling: nt1 becomes NT1, Smb3
// becomes SMB3. An absent protocol reads as an empty string and an absent FtpMode as Active.
TEST(ConfigFileTest, DialectsAndFtpModeAreOptionalAndCheckedWhenGiven) {
  const struct {
    const char* lines;
    const char *smbMin, *smbMax;
    MvFtpMode ftpMode;
  } cases[] = {
      {"", "", "", MvFtpMode::Active},
      {"SmbMinProtocol=nt1\nSmbMaxProtocol = SMB2\nFtpMode=passive\n", "NT1", "SMB2", MvFtpMode::Passive},
      {"smbmaxprotocol=Smb3   ; newest\nFTPMODE=Auto\r\n", "", "SMB3", MvFtpMode::Auto},
      {"FtpMode=active\n", "", "", MvFtpMode::Active},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    // A new directory and a new host for each row, so no setting of the row before can carry over.
    TempDataDir dir;
    dir.Write("moravel.ini", kTimes + c.lines);
    MvServiceHost host;
    host.ReadConfig();
    EXPECT_STREQ(host.Protocols().smbMinProtocol, c.smbMin);
    EXPECT_STREQ(host.Protocols().smbMaxProtocol, c.smbMax);
    EXPECT_EQ(host.Protocols().ftpMode, c.ftpMode);
  }
  // A line with an empty value is refused, whereas leaving the line out is accepted. The messages
  // begin at the line number because the path before it changes with the directory.
  const struct {
    const char* line;
    const char* message;
  } bad[] = {
      {"SmbMinProtocol=SMB1\n", "line 4: SmbMinProtocol = 'SMB1': not one of NT1,SMB2,SMB3"},
      {"SmbMaxProtocol=\n", "line 4: SmbMaxProtocol = '': not one of NT1,SMB2,SMB3"},
      {"FtpMode=pasv\n", "line 4: FtpMode = 'pasv': not one of active,passive,auto"},
  };
  for (const auto& c : bad) {
    TempDataDir dir;
    dir.Write("moravel.ini", kTimes + c.line);
    MvServiceHost host;
    EXPECT_EXIT(host.ReadConfig(), ::testing::ExitedWithCode(0), HasSubstr(c.message)) << c.line;
  }
}

// Opening a pipe for reading can block until a writer comes, and /dev/zero never ends nor yields a
// line break. Either would hang a reader that did not look at the file's type first, and this test
// with it.
TEST(ConfigFileTest, ANamedPipeOrADeviceIsRefusedWithoutWaiting) {
  TempDataDir dir;
  // mkfifo and create_symlink both fail when the name is taken, so it is freed before each of
  // them.
  dir.Remove("moravel.ini");
  ASSERT_EQ(mkfifo(dir.File("moravel.ini").c_str(), 0600), 0);
  MvServiceHost host;
  // The read takes place in a child process, so this host is still unused afterwards and serves
  // for the second check too.
  EXPECT_EXIT(host.ReadConfig(), ::testing::ExitedWithCode(0),
              HasSubstr("moravel.ini could not be read (" + dir.File("moravel.ini") + ": not a regular file)"));
  dir.Remove("moravel.ini");
  std::filesystem::create_symlink("/dev/zero", dir.File("moravel.ini"));
  // The message names the link in the data directory, not the device it leads to.
  EXPECT_EXIT(host.ReadConfig(), ::testing::ExitedWithCode(0),
              HasSubstr("moravel.ini could not be read (" + dir.File("moravel.ini") + ": not a regular file)"));
}

// A missing file is told apart from an unreadable one: "could not be found" with the system's text
// for ENOENT, against "could not be read" in the test above.
TEST(ConfigFileTest, AMissingFileNamesItsPathAndReason) {
  TempDataDir dir;
  dir.Remove("moravel.ini");
  MvServiceHost host;
  EXPECT_EXIT(host.ReadConfig(), ::testing::ExitedWithCode(0),
              HasSubstr("moravel.ini could not be found (" + dir.File("moravel.ini") + ": No such file or directory)"));
}

}  // namespace
