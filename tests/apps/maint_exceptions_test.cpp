// The operator's exception lists: reading them and applying the valid exceptions to the machine map.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "apps/mvapmaint/mvmaint.h"
#include "apps/mvapmaint/mvoperatorlists.h"
#include "mvindexbytes.h"

using namespace mvtest;

namespace {

// A read stream over the given text.
struct TextStream {
  // The stream reads from the member's own copy, since the text passed in may be a temporary. An
  // empty text uses /dev/null, which ends at once, because fmemopen may refuse a buffer of size 0.
  explicit TextStream(const std::string& text) : bytes(text) {
    file = bytes.empty() ? std::fopen("/dev/null", "r") : fmemopen(bytes.data(), bytes.size(), "r");
  }
  // The destructor body runs before the members are destroyed, so the stream is closed while its
  // buffer still exists.
  ~TextStream() { std::fclose(file); }
  std::string bytes;
  FILE* file;
};

// One string per entry lets a single comparison check number, order and content, and a stray CR in
// a name stays visible.
std::vector<std::string> Flatten(const std::vector<MachineExceptionEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.key + "|" + e.name);
  return out;
}

struct ListCase {
  const char* what;
  std::string text;
  std::vector<std::string> entries;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.what; }

class MachineListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(MachineListTest, ReadsEntriesLosingOnlyLineEnds) {
  TextStream in(GetParam().text);
  EXPECT_EQ(Flatten(ReadMachineExceptions(in.file)), GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, MachineListTest,
    ::testing::Values(
        ListCase{"two entries", "2\n10.0.0.1\nFirst\n10.0.0.2\nSecond\n", {"10.0.0.1|First", "10.0.0.2|Second"}},
        ListCase{"CR LF line ends", "1\r\n10.0.0.1\r\nName\r\n", {"10.0.0.1|Name"}},
        ListCase{"last line without line end keeps its last character", "1\n10.0.0.1\nName", {"10.0.0.1|Name"}},
        ListCase{"lone CR stays a character", "1\n10.0.0.1\na\rb\n", {"10.0.0.1|a\rb"}},
        ListCase{"count larger than the entries present", "5\n10.0.0.1\nOne\n10.0.0.2\n", {"10.0.0.1|One"}},
        ListCase{"count 0", "0\n10.0.0.1\nOne\n", {}},
        ListCase{"negative count", "-3\n10.0.0.1\nOne\n", {}},
        ListCase{"first line not a number", "many\n10.0.0.1\nOne\n", {}},
        ListCase{"empty file", "", {}},
        ListCase{"empty name", "1\n10.0.0.1\n\n", {"10.0.0.1|"}},
        ListCase{"line longer than 127 characters reads as pieces",
                 "2\n10.0.0.1\n" + std::string(127, 'x') + "yy\n10.0.0.2\nTwo\n",
                 {"10.0.0.1|" + std::string(127, 'x'), "yy|10.0.0.2"}}));

TEST(ValidListTest, ReadsKeyNameAndFlag) {
  // The last flag has no line end, so the final entry must be complete without one.
  TextStream in("2\r\n10.0.0.7\r\nFTPSITE\r\n2\r\n10.0.0.8\r\nAVeryLongMachineNameIndeed\r\n1");
  const std::vector<ValidExceptionEntry> entries = ReadValidExceptions(in.file);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "10.0.0.7");
  EXPECT_EQ(entries[0].name, "FTPSITE");
  EXPECT_EQ(entries[0].flag, 2);
  EXPECT_EQ(entries[1].name, "AVeryLongMachineNam");  // the entry keeps 19 characters
  EXPECT_EQ(entries[1].name.size(), 19u);
  EXPECT_EQ(entries[1].flag, 1);
}

TEST(ValidListTest, KeysMatchExactly) {
  const char ip[17] = "10.0.0.1";
  // Keys are compared as text, not as addresses: a trailing space, a leading zero or a missing
  // last digit each prevent a match.
  EXPECT_TRUE(ExceptionKeyMatches("10.0.0.1", ip, sizeof ip));
  EXPECT_FALSE(ExceptionKeyMatches("10.0.0.1 ", ip, sizeof ip));
  EXPECT_FALSE(ExceptionKeyMatches("010.0.0.1", ip, sizeof ip));
  EXPECT_FALSE(ExceptionKeyMatches("10.0.0.", ip, sizeof ip));
  const char full[17] = "1234567890123456";  // a 16-character field text
  // Equal text is still refused once it has 16 characters. A dotted IPv4 address has at most 15,
  // so no such address meets this limit.
  EXPECT_FALSE(ExceptionKeyMatches("1234567890123456", full, sizeof full));
}

TEST(ApplyValidExceptionsTest, NamesAndFlagsMachinesInPlace) {
  MaintHostFixture fx({MakeMachine("10.0.0.7", "", 1, 0), MakeMachine("10.0.0.8", "OLD", 1, 1),
                       MakeMachine("10.0.0.9", "KEEP", 1, 2)});
  // Four entries give two changes. The second name has 19 characters and is cut to the 16 that the
  // machine record takes. The third entry repeats a key already used and is ignored, so the first
  // one wins. The fourth only begins with the address of a machine and matches none.
  fx.dir.Write("data/ValidException.txt",
               "4\n10.0.0.7\nFTPSITE\n2\n10.0.0.8\nABCDEFGHIJKLMNOPQRS\n0\n10.0.0.8\nSECOND\n1\n"
               "10.0.0.9XXXXXXXXXX\nNOPE\n2\n");
  fx.Start();
  StepConsole console;
  ApplyValidExceptions(console);
  EXPECT_EQ(console.Text(),
            "  &b&*&0& Proccessed Exception 10.0.0.7 -> FTPSITE\n"
            "  &b&*&0& Proccessed Exception 10.0.0.8 -> ABCDEFGHIJKLMNOP\n");
  EXPECT_STREQ(fx.host.GetMachineMapRecord(0)->MachineName, "FTPSITE");
  EXPECT_EQ(fx.host.GetMachineMapRecord(0)->ScanFlag, 2);
  EXPECT_STREQ(fx.host.GetMachineMapRecord(1)->MachineName, "ABCDEFGHIJKLMNOP");
  // Flag 0 is a value like the others and replaces the 1 the machine started with.
  EXPECT_EQ(fx.host.GetMachineMapRecord(1)->ScanFlag, 0);
  EXPECT_STREQ(fx.host.GetMachineMapRecord(2)->MachineName, "KEEP");
  EXPECT_EQ(fx.host.GetMachineMapRecord(2)->ScanFlag, 1);
}

// An absent list is a normal state and prints nothing, unlike a list that exists but can't be
// read.
TEST(ApplyValidExceptionsTest, MissingListChangesNothing) {
  MaintHostFixture fx({MakeMachine("10.0.0.7", "PC", 1, 0)});
  fx.Start();
  StepConsole console;
  ApplyValidExceptions(console);
  EXPECT_EQ(console.Text(), "");
  EXPECT_STREQ(fx.host.GetMachineMapRecord(0)->MachineName, "PC");
}

TEST(OperatorListsTest, ANamedPipeAsAListIsLeftOutWithALineInsteadOfAHang) {
  MaintHostFixture fx({MakeMachine("10.0.0.7", "PC", 1, 0)});
  fx.WriteIndex("PC", DirEntry("\\\\PC\\s\\"), NameRec("a.txt", 0, 1, '>'));
  // Opening a named pipe for reading normally blocks until a writer opens it, and none ever does
  // here, so a plain open would hang the test.
  for (const char* list : {"data/ValidException.txt", "data/MachineException.txt"})
    ASSERT_EQ(mkfifo(fx.dir.File(list).c_str(), 0600), 0) << list;
  fx.Start();
  StepConsole console;
  // ApplyValidExceptions reads the first list and GenerateSearchMachineDb the second, which fixes
  // the order of the two lines expected below.
  ApplyValidExceptions(console);
  MvNewSearchMachineDb db;
  ASSERT_TRUE(GenerateSearchMachineDb(console, db));
  EXPECT_EQ(console.Text(), "&R&*&0& Couldn't read " + fx.dir.File("data/ValidException.txt") +
                                ": not a regular file (the list is left out)\n"
                                "&R&*&0& Couldn't read " + fx.dir.File("data/MachineException.txt") +
                                ": not a regular file (the list is left out)\n");
  ASSERT_EQ(db.records.size(), 1u);
  // Leaving the list out doesn't stop the generation: PC still gets its record, just without an
  // exception.
  EXPECT_EQ(db.records[0].HasException, 0);
  EXPECT_STREQ(fx.host.GetMachineMapRecord(0)->MachineName, "PC");
}

}  // namespace
