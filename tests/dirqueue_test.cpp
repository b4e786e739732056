// The directory queue of the breadth-first walks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "netutils/mvdirqueue.h"

namespace {

// Checks the queue's order, its length limit, the padding of popped entries and the freeing of
// memory. Paths go in through Push and come out oldest first into a caller's buffer of
// kDirQueueEntrySize bytes. Popping an empty queue is allowed and overwrites the buffer with an
// empty string.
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
  // One pop empties the queue, so neither refused path left a shortened entry behind.
  EXPECT_TRUE(q.IsEmpty());
}

TEST(DirQueue, PoppedFieldIsZeroPaddedAfterThePath) {
  MvDirQueue q;
  q.Push("\\\\S\\x\\");
  char buf[kDirQueueEntrySize];
  std::memset(buf, 'z', sizeof buf);
  q.Pop(buf);
  // The path is 6 characters once the escapes are resolved, so index 6 is the first byte after it.
  for (size_t i = 6; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '\0') << i;
}

TEST(DirQueue, RemoveAllAndDestructionFreeEveryEntry) {
  MvDirQueue q;
  for (int i = 0; i < 1000; ++i) q.Push("dir");
  q.RemoveAll();
  EXPECT_TRUE(q.IsEmpty());
  q.Push("left for the destructor");  // ASan reports a leak if it is not freed
}

}  // namespace
