// The check of machines' index file pairs before the compile, over small byte fixtures.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "apps/mvapmaint/mvmaint.h"
#include "mvindexbytes.h"

using namespace mvtest;

namespace {

// One row of the table: the bytes written for PC1's two index files, whether the pair survives and
// the exact console text. A value of nullopt writes no file, an empty string writes a file of zero
// bytes, and the two end differently: a missing partner leaves the other file alone, an empty one
// deletes both.
struct PurgeCase {
  const char* what;
  std::optional<std::string> tmd;  // nullopt: no such file
  std::optional<std::string> tmn;
  bool kept;
  const char* line;  // printed for the machine PC1
};
// Found by gtest through argument-dependent lookup, so it has to stay in the namespace of
// PurgeCase; a failure then names the row instead of dumping the struct's bytes.
void PrintTo(const PurgeCase& c, std::ostream* os) { *os << c.what; }

const std::string kDir = DirEntry("\\\\PC1\\s\\");
// Only the last record carries '>', the end mark; the row without an end mark uses two records
// that both lack it.
const std::string kNames = NameRec("a.txt", 0, 1) + NameRec("b.txt", 0, 2, '>');
const char* const kEmptyLine = "&R&*&)& Deleted empty datafile from &b&PC1\n";
const char* const kCorruptLine = "&R&*&)& Purged corrupt datafiles from &b&PC1&0& &g&(invalid format)\n";

class PurgeTest : public ::testing::TestWithParam<PurgeCase> {};

TEST_P(PurgeTest, KeepsOnlyFinishedPairs) {
  const PurgeCase& c = GetParam();
  MaintHostFixture fx({MakeMachine("10.0.0.1", "PC1", 1, 0), MakeMachine("10.0.0.2", "", 1, 1)});
  if (c.tmd) fx.dir.Write("temp/index/PC1.tmd", *c.tmd);
  if (c.tmn) fx.dir.Write("temp/index/PC1.tmn", *c.tmn);
  fx.Start();
  StepConsole console;
  PurgeInvalidIndexFiles(console);
  EXPECT_EQ(console.Text(), c.line);
  // A written file must remain if the pair is kept or its partner was never written. For an empty
  // name file both were written and kept is false, so both must be gone.
  EXPECT_EQ(fx.dir.Exists("temp/index/PC1.tmd"), c.tmd.has_value() && (c.kept || !c.tmn));
  EXPECT_EQ(fx.dir.Exists("temp/index/PC1.tmn"), c.tmn.has_value() && (c.kept || !c.tmd));
}

// The short rows fix the boundary: ">" alone passes, while "a>" fails although it ends in the
// mark. When both files are empty, one line is printed, not two.
INSTANTIATE_TEST_SUITE_P(
    Pairs, PurgeTest,
    ::testing::Values(PurgeCase{"complete pair", kDir, kNames, true, ""},
                      PurgeCase{"one-byte name file", kDir, ">", true, ""},
                      PurgeCase{"single record", kDir, NameRec("only", 0, 9, '>'), true, ""},
                      PurgeCase{"no name file", kDir, std::nullopt, true, ""},
                      PurgeCase{"no directory file", std::nullopt, kNames, true, ""},
                      PurgeCase{"neither file", std::nullopt, std::nullopt, true, ""},
                      PurgeCase{"empty name file", kDir, "", false, kEmptyLine},
                      PurgeCase{"empty directory file", "", kNames, false, kEmptyLine},
                      PurgeCase{"both empty", "", "", false, kEmptyLine},
                      PurgeCase{"no end mark", kDir, NameRec("a.txt", 0, 1) + NameRec("b.txt", 0, 2), false,
                                kCorruptLine},
                      PurgeCase{"no final 0x00", kDir.substr(0, kDir.size() - 1), kNames, false, kCorruptLine},
                      PurgeCase{"short name file without mark", kDir, "<", false, kCorruptLine},
                      PurgeCase{"short name file, mark not first", kDir, "a>", false, kCorruptLine}));

TEST(PurgeLineTest, AMachineNameFromTheNetworkNeverColoursOrBreaksTheLine) {
  MaintHostFixture fx({MakeMachine("10.0.0.1", "R&D\x1b[2J", 1, 0)});
  fx.dir.Write("temp/index/R&D\x1b[2J.tmd", "");
  fx.dir.Write("temp/index/R&D\x1b[2J.tmn", "");
  fx.Start();
  StepConsole console;
  PurgeInvalidIndexFiles(console);
  // The & of the name is doubled so that it is not read as markup, and the escape byte comes out
  // as the four characters \x1b.
  EXPECT_EQ(console.Text(), "&R&*&)& Deleted empty datafile from &b&R&&D\\x1b[2J\n");
}

// On Linux a directory opens for reading like a file; an index file must be a regular file.
TEST(PurgeKindTest, AnIndexFileThatIsADirectoryIsNoIndexFile) {
  for (const char* kind : {".tmd", ".tmn"}) {
    MaintHostFixture fx({MakeMachine("10.0.0.1", "PC1", 1, 0)});
    // Start from a valid pair, so that the only thing wrong is the kind of the one entry replaced
    // below.
    fx.WriteIndex("PC1", kDir, kNames);
    fx.dir.Remove(std::string("temp/index/PC1") + kind);
    std::filesystem::create_directory(fx.dir.File(std::string("temp/index/PC1") + kind));
    fx.Start();
    StepConsole console;
    PurgeInvalidIndexFiles(console);
    EXPECT_EQ(console.Text(), "") << kind;  // a file without its partner is left alone
    EXPECT_TRUE(fx.dir.Exists("temp/index/PC1.tmd") && fx.dir.Exists("temp/index/PC1.tmn")) << kind;
  }
}

}  // namespace
