// The category files' output stream: appends through its buffer, byte patches before and after a flush.
#include <gtest/gtest.h>

#include <string>

#include "apps/mvapmaint/mvappendfile.h"
#include "mvtestenv.h"

namespace {

TEST(AppendFileTest, PatchesBytesWhetherBufferedOrAlreadyWritten) {
  mvtest::TempDataDir dir(false);
  MvAppendFile out;
  ASSERT_TRUE(out.Create(dir.File("out.dat").c_str()));
  const std::string big(300 * 1024, 'a');  // more than the buffer: the first bytes reach the file
  out.Append("xyz", 3);
  out.Append(big.data(), big.size());
  out.Append("tail", 4);
  EXPECT_EQ(out.Length(), 3 + big.size() + 4);
  out.PatchByte(1, '>');                    // written already
  out.PatchByte(out.Length() - 1, '!');     // still buffered
  out.PatchByte(out.Length(), '?');         // past the end: ignored
  out.Append("", 0);
  EXPECT_TRUE(out.Close());
  EXPECT_EQ(dir.Read("out.dat"), "x>z" + big + "tai!");
}

TEST(AppendFileTest, FileThatCannotBeCreatedTakesNoWrites) {
  mvtest::TempDataDir dir(false);
  MvAppendFile out;
  EXPECT_FALSE(out.Create(dir.File("missing/out.dat").c_str()));
  EXPECT_FALSE(out.IsOpen());
  out.Append("abc", 3);
  out.PatchByte(0, 'x');
  EXPECT_EQ(out.Length(), 0u);
  EXPECT_FALSE(dir.Exists("missing/out.dat"));
}

}  // namespace
