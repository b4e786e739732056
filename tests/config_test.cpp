// moravel.ini: the setting-line reader, the three time values and the optional walk limits.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdio>
#include <string>

#include "apps/mvservicehost.h"
#include "mvtestenv.h"

using ::testing::HasSubstr;
using mvtest::TempDataDir;

namespace {

// Checks the reading of moravel.ini at two levels. The line tests hand ReadConfigLine an in-memory
// stream and compare the key and value it leaves in two buffers, while the file tests write a
// whole moravel.ini into a TempDataDir and let MvServiceHost::ReadConfig load it. The directory is
// set up before the host in each of those tests, and ReadConfig runs after the file is in its
// final state. Fatal settings end the process, so they are run as death tests.
struct LineCase {
  const char* text;
  const char* key;
  const char* value;
};

TEST(ConfigLineTest, SplitsKeyAndValue) {
  const LineCase cases[] = {
      {"IndexRefresh=3600\n", "IndexRefresh", "3600"},
      {"  NameExpire=  60\n", "NameExpire", "60"},
      {"IndexRefresh = 3600\n", "IndexRefresh ", "3600"},  // the blank stays part of the key
      {"\tIndexRefresh=1\n", "\tIndexRefresh", "1"},       // tabs are not skipped
      {"NoEquals\n", "NoEquals", ""},
      {"\n", "\n\n", ""},                                 // an empty line: a key of line breaks
      {"   \n", "", ""},                                   // a line of blanks: an empty key
      {"[Section]\nK=V\n", "K", "V"},
      {"[a]\n[b]\nK=V\n", "K", "V"},
      {"a=b=c\n", "a", "b=c"},
      {"Key=value   \n", "Key", "value   "},  // trailing blanks are kept
      {"LastLine=7", "LastLine", "7"},         // no line break at the end of the file
      {"", "", ""},
  };
  for (const LineCase& c : cases) {
    // The length leaves out the terminating null, so the reader meets the end of the file right
    // after the last character. The stream is opened for reading only, which is why casting away
    // const does no harm.
    FILE* file = fmemopen(const_cast<char*>(c.text), std::char_traits<char>::length(c.text), "r");
    ASSERT_NE(file, nullptr);
    // Both buffers start with old text, so a reader that left one untouched would fail: "NoEquals"
    // has to give an empty value, not "garbage".
    char key[256] = "garbage";
    char value[256] = "garbage";
    MvServiceHost::ReadConfigLine(file, key, value);
    EXPECT_STREQ(key, c.key) << "line: " << c.text;
    EXPECT_STREQ(value, c.value) << "line: " << c.text;
    std::fclose(file);
  }
}

TEST(ConfigLineTest, AnyNumberOfSectionHeadersInARow) {
  std::string text;
  // Each header is 10 characters, so 2,000,000 characters come before K=V. A reader that called
  // itself once for each header would need 200,000 nested calls here.
  for (int i = 0; i < 200000; ++i) text += "[section]\n";
  text += "K=V\n";
  FILE* file = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(file, nullptr);
  char key[256];
  char value[256];
  MvServiceHost::ReadConfigLine(file, key, value);
  EXPECT_STREQ(key, "K");
  EXPECT_STREQ(value, "V");
  std::fclose(file);
}

TEST(ConfigLineTest, LongLinesArriveIn255CharacterPieces) {
  // 255 characters and the terminating null fill a 256-byte buffer exactly. The first call
  // therefore stops after the last A, and the second goes on from there and sees "IndexRefresh=9"
  // as a line of its own.
  const std::string text = std::string(255, 'A') + "IndexRefresh=9\n";
  FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  char key[256];
  char value[256];
  MvServiceHost::ReadConfigLine(file, key, value);
  EXPECT_EQ(std::string(key), std::string(255, 'A'));
  MvServiceHost::ReadConfigLine(file, key, value);
  EXPECT_STREQ(key, "IndexRefresh");
  EXPECT_STREQ(value, "9");
  std::fclose(file);
}

// One moravel.ini and its outcome. A refresh of 0 selects the death test, so a case that expects
// success needs a nonzero refresh. The name becomes part of the test's name and must be unique,
// without blanks.
struct ConfigCase {
  const char* name;
  std::string ini;
  int32_t refresh, expire, nameExpire;  // expected values; all 0 = the fatal message
};

class ConfigFileTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigFileTest, ReadsTheThreeTimeValues) {
  TempDataDir dir;
  dir.Write("moravel.ini", GetParam().ini);
  MvServiceHost host;
  if (GetParam().refresh == 0) {
    // The exit code is 0 even for this failure, so only the text on stderr tells it from a normal
    // end.
    EXPECT_EXIT(host.ReadConfig(), ::testing::ExitedWithCode(0),
                HasSubstr("Invalid (or missing) time values in moravel.ini"));
    // ReadConfig ran only in the death test's child process; this host has no values to compare.
    return;
  }
  host.ReadConfig();
  EXPECT_EQ(host.IndexRefresh(), GetParam().refresh);
  EXPECT_EQ(host.IndexExpire(), GetParam().expire);
  EXPECT_EQ(host.NameExpire(), GetParam().nameExpire);
  EXPECT_STREQ(host.DataDirectory(), dir.Path().c_str());
}

// The two settings most cases leave alone. Their values differ from each other and from the usual
// 1, so mixed-up fields would show.
const std::string kRest = "IndexExpire=2\nNameExpire=3\n";

// Zero is what makes a value invalid: -5 is accepted, while "abc", an empty value and a key
// without "=" all count as 0. A line of blanks gives an empty key, which ends the reading before
// kRest, whereas an empty line gives a key of line breaks and is passed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileTest,
    ::testing::Values(
        ConfigCase{"plain", "IndexRefresh=1\n" + kRest, 1, 2, 3},
        ConfigCase{"caseBlindKeys", "indexrefresh=1\nINDEXEXPIRE=2\nnameexpire=3\n", 1, 2, 3},
        ConfigCase{"blankBeforeEquals", "IndexRefresh = 1\n" + kRest, 0, 0, 0},
        ConfigCase{"leadingBlanks", "   IndexRefresh=   1\n" + kRest, 1, 2, 3},
        ConfigCase{"tabBeforeKey", "\tIndexRefresh=1\n" + kRest, 0, 0, 0},
        ConfigCase{"textAfterNumber", "IndexRefresh=3600 seconds\n" + kRest, 3600, 2, 3},
        ConfigCase{"notANumber", "IndexRefresh=abc\n" + kRest, 0, 0, 0},
        ConfigCase{"emptyValue", "IndexRefresh=\n" + kRest, 0, 0, 0},
        ConfigCase{"negative", "IndexRefresh=-5\n" + kRest, -5, 2, 3},
        // Numbers beyond 32 bits stay at the nearest end of the range instead of wrapping.
        ConfigCase{"beyondRange", "IndexRefresh=4294967296\nIndexExpire=99999999999\nNameExpire=-4294967297\n",
                   INT32_MAX, INT32_MAX, INT32_MIN},
        ConfigCase{"sections", "[one]\nIndexRefresh=1\n[two]\nIndexExpire=2\n[three]\nNameExpire=3\n", 1, 2, 3},
        ConfigCase{"emptyLineSkipped", "IndexRefresh=1\n\n" + kRest, 1, 2, 3},
        ConfigCase{"blankLineEndsReading", "IndexRefresh=1\n   \n" + kRest, 0, 0, 0},
        ConfigCase{"lastLineWithoutBreak", "IndexRefresh=1\nIndexExpire=1\nNameExpire=1", 1, 1, 1},
        ConfigCase{"repeatedKeyLaterWins", "IndexRefresh=1\n" + kRest + "IndexRefresh=9\n", 9, 2, 3},
        ConfigCase{"keyAloneIsZero", "IndexRefresh=1\n" + kRest + "IndexRefresh\n", 0, 0, 0},
        ConfigCase{"missingKey", kRest, 0, 0, 0},
        ConfigCase{"zeroValue", "IndexRefresh=0\n" + kRest, 0, 0, 0},
        ConfigCase{"unknownKeysIgnored", "Foo=1\nIndexRefresh=1\nBar\n" + kRest, 1, 2, 3},
        ConfigCase{"crlfLineEnds", "IndexRefresh=1\r\nIndexExpire=2\r\nNameExpire=3\r\n", 1, 2, 3}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(ConfigWalkLimitsTest, OptionalLimitsTakeTheirDefaultsWhenMissingOrNotPositive) {
  // A limit that is missing, zero, negative or not a number falls back to 10000000 records or
  // 21600 seconds (6 hours). One too large for 32 bits signed stops at INT32_MAX.
  const struct {
    const char* lines;
    uint32_t records, seconds;
  } cases[] = {
      {"", 10000000u, 21600u},
      {"IndexMaxRecords=500\nIndexMaxSeconds=60\n", 500u, 60u},
      {"indexmaxrecords=7\n", 7u, 21600u},
      {"IndexMaxRecords=0\nIndexMaxSeconds=-3\n", 10000000u, 21600u},
      {"IndexMaxRecords=abc\n", 10000000u, 21600u},
      {"IndexMaxSeconds=99999999999\n", 10000000u, static_cast<uint32_t>(INT32_MAX)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    TempDataDir dir;
    // The three required values come first in every file; without them ReadConfig would end the
    // process before the limits could be compared.
    dir.Write("moravel.ini", "IndexRefresh=1\nIndexExpire=2\nNameExpire=3\n" + std::string(c.lines));
    MvServiceHost host;
    host.ReadConfig();
    EXPECT_EQ(host.IndexMaxRecords(), c.records);
    EXPECT_EQ(host.IndexMaxSeconds(), c.seconds);
  }
}

TEST(ConfigWalkLimitsTest, TheThreeTimeValuesStayRequired) {
  TempDataDir dir;
  // NameExpire is the one left out; valid walk limits do not make up for it.
  dir.Write("moravel.ini", "IndexMaxRecords=5\nIndexMaxSeconds=5\nIndexRefresh=1\nIndexExpire=2\n");
  MvServiceHost host;
  EXPECT_EXIT(host.ReadConfig(), ::testing::ExitedWithCode(0), HasSubstr("Invalid (or missing) time values in moravel.ini"));
}

TEST(ConfigFileMissingTest, EndsWithMessage) {
  TempDataDir dir;
  dir.Remove("moravel.ini");
  MvServiceHost host;
  EXPECT_EXIT(host.ReadConfig(), ::testing::ExitedWithCode(0), HasSubstr("moravel.ini could not be found"));
}

}  // namespace
