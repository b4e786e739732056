// The rules both walkers share: which listed names are walked into or recorded, child paths that do
// not fit the queue, and the set of directory ids that finds loops.
#include <gtest/gtest.h>

#include <string>

#include "netutils/mvdirids.h"
#include "netutils/mvwalknames.h"

namespace {

TEST(WalkNames, DirectoryNamesThatWouldAddressAnotherDirectoryAreNotWalked) {
  const struct {
    const char* name;
    bool walkable;
  } cases[] = {{"docs", true}, {"sub dir", true}, {".cache", true}, {"..x", true}, {"", false}, {".", false},
               {"..", false},  {"a/b", false},    {"/", false},      {"a\\b", false}, {"..\\..", false},
               {"../etc", false}};
  for (const auto& c : cases) EXPECT_EQ(IsWalkableDirectoryName(c.name), c.walkable) << c.name;
}

TEST(WalkNames, FileNamesTheNameFileCannotHoldAreNotRecorded) {
  const struct {
    const char* name;
    bool storable;
  } cases[] = {{"a.txt", true}, {".profile", true}, {"a/b", true}, {"", false}, {"x<y", false}, {"p>q", false}};
  for (const auto& c : cases) EXPECT_EQ(IsStorableFileName(c.name), c.storable) << c.name;
}

TEST(WalkNames, ChildPathsFitTheQueueOrAreReportedWhole) {
  std::string path;
  EXPECT_TRUE(FormatChildPath(path, "/pub/", "x", '/'));
  EXPECT_EQ(path, "/pub/x/");
  const std::string parent = "/" + std::string(250, 'p') + "/";  // 252 characters
  EXPECT_TRUE(FormatChildPath(path, parent.c_str(), "ab", '/'));  // 255: fits with its terminator
  EXPECT_FALSE(FormatChildPath(path, parent.c_str(), "abc", '/'));
  EXPECT_EQ(path, parent + "abc/");  // whole, for the console line
}

TEST(DirectoryIds, SecondSightingOfAnIdIsALoopAndZeroIsUnknown) {
  MvDirectoryIds ids;
  EXPECT_TRUE(ids.Insert(42));
  EXPECT_FALSE(ids.Insert(42));
  EXPECT_TRUE(ids.Insert(0));
  EXPECT_TRUE(ids.Insert(0));  // unknown ids never repeat
  EXPECT_EQ(ids.Count(), 1u);
  for (uint64_t id = 1; id <= 100000; ++id) ids.Insert(id * 0x100000001ULL);
  EXPECT_EQ(ids.Count(), 100001u);
  for (uint64_t id = 1; id <= 100000; ++id) ASSERT_TRUE(ids.Contains(id * 0x100000001ULL)) << id;
  EXPECT_FALSE(ids.Contains(7));
}

}  // namespace
