// The directory queue of the breadth-first walks.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "mvtestenv.h"
#include "netutils/mvdirqueue.h"

namespace {

TEST(DirQueue, PopsInPushOrderThenEmptyStrings) {
  MvDirQueue q;
  EXPECT_TRUE(q.IsEmpty());
  for (const char* p : {"a", "b", "c"}) EXPECT_TRUE(q.Push(p));
  char buf[kDirQueueEntrySize];
  for (const char* p : {"a", "b", "c"}) {
    EXPECT_FALSE(q.IsEmpty());
    q.Pop(buf);
    EXPECT_STREQ(buf, p);
  }
  EXPECT_TRUE(q.IsEmpty());
  buf[0] = 'x';
  q.Pop(buf);
  EXPECT_STREQ(buf, "");
  EXPECT_TRUE(q.Push("d"));  // an emptied queue takes entries again
  q.Pop(buf);
  EXPECT_STREQ(buf, "d");
}

TEST(DirQueue, PathOf255FitsAndLongerPathsAreRefusedUncut) {
  MvDirQueue q;
  const std::string fits(255, 'p');
  const std::string tooLong(256, 'q');
  EXPECT_TRUE(q.Push(fits.c_str()));
  EXPECT_FALSE(q.Push(tooLong.c_str()));
  EXPECT_FALSE(q.Push((tooLong + "more").c_str()));
  char buf[kDirQueueEntrySize];
  q.Pop(buf);
  EXPECT_EQ(std::string(buf), fits);
  EXPECT_TRUE(q.IsEmpty());
}

TEST(DirQueue, PoppedFieldIsZeroPaddedAfterThePath) {
  MvDirQueue q;
  q.Push("\\\\S\\x\\");
  char buf[kDirQueueEntrySize];
  std::memset(buf, 'z', sizeof buf);
  q.Pop(buf);
  for (size_t i = 6; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '\0') << i;
}

TEST(DirQueue, RemoveAllAndDestructionFreeEveryEntry) {
  MvDirQueue q;
  for (int i = 0; i < 1000; ++i) q.Push("dir");
  q.RemoveAll();
  EXPECT_TRUE(q.IsEmpty());
  q.Push("left for the destructor");  // ASan reports a leak if it is not freed
}

// Descriptors open in this process.
size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.exists() ? 1 : 0;
  return n;
}

TEST(DirQueue, EntriesBeyondTheMemoryLimitSpillAndComeBackInOrder) {
  mvtest::TempDataDir dir(false);
  const size_t before = OpenDescriptors();
  MvDirQueue q(4);
  q.SetSpillDirectory(dir.File("temp/index"));
  char buf[kDirQueueEntrySize];
  // Pushes and pops interleaved, so that the spill file is read back while it is still written.
  int next = 0;
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(q.Push(("/d" + std::to_string(i) + "/").c_str()));
    if (i % 3 == 0) {
      q.Pop(buf);
      ASSERT_EQ(std::string(buf), "/d" + std::to_string(next++) + "/");
    }
    ASSERT_LE(q.InMemory(), 4u);
  }
  EXPECT_EQ(q.Size(), static_cast<uint64_t>(5000 - next));
  EXPECT_GT(OpenDescriptors(), before);  // the spill file
  // The spill file has no name: nothing is left in the directory even while it is in use.
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("temp/index")));
  while (!q.IsEmpty()) {
    q.Pop(buf);
    ASSERT_EQ(std::string(buf), "/d" + std::to_string(next++) + "/");
  }
  EXPECT_EQ(next, 5000);
  q.Pop(buf);
  EXPECT_STREQ(buf, "");
  q.RemoveAll();
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(DirQueue, WithoutASpillDirectoryEntriesBeyondTheLimitAreRefused) {
  MvDirQueue q(2);
  EXPECT_TRUE(q.Push("a"));
  EXPECT_TRUE(q.Push("b"));
  EXPECT_FALSE(q.Push("c"));
  char buf[kDirQueueEntrySize];
  q.Pop(buf);
  EXPECT_STREQ(buf, "a");
  EXPECT_TRUE(q.Push("c"));
}

TEST(DirQueue, RemoveAllDropsSpilledEntriesToo) {
  mvtest::TempDataDir dir(false);
  MvDirQueue q(1);
  q.SetSpillDirectory(dir.File("temp/index"));
  for (const char* p : {"a", "b", "c"}) ASSERT_TRUE(q.Push(p));
  q.RemoveAll();
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_TRUE(q.Push("d"));
  char buf[kDirQueueEntrySize];
  q.Pop(buf);
  EXPECT_STREQ(buf, "d");
  EXPECT_TRUE(q.IsEmpty());
}

}  // namespace
