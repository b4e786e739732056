// The durable replace: every writer of a regenerated file flushes the new file, renames it over the
// old one and flushes the folder, in that order; a failure or a second writer leaves the old file.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "apps/mvapmaint/mvcategorycompiler.h"
#include "apps/mvservicehost.h"
#include "mvtestenv.h"
#include "store/mvcategories.h"
#include "store/mvfilenames.h"
#include "store/mvreplace.h"

namespace {

// The file system calls of the replacements while it lives, each as "fsync <path>" or
// "rename <from> <to>" with paths relative to the data directory.
class CallLog {
 public:
  // The hooks are plain static functions that find the log through active_, so it is set before
  // they are installed. There is one such pointer, so only one log may live at a time.
  explicit CallLog(std::string root) : root_(std::move(root)) {
    active_ = this;
    mvstore::SetReplaceCallsForTest(&kCalls);
  }
  // Undoes the constructor in reverse: the hooks go first, so that no call arrives through them
  // once active_ is null.
  ~CallLog() {
    mvstore::SetReplaceCallsForTest(nullptr);
    active_ = nullptr;
  }
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  // Hands out a copy made under the lock, so a test can compare it while further calls are being
  // noted.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls that name path (the file, the file beside it, or the folder "data" for its folder).
  std::vector<std::string> CallsAbout(const std::string& path) const {
    // The search matches the start of a path, not a whole one: "data/db.dat" also finds "fsync
    // data/db.dat.new". A rename that names the path twice is still listed once.
    std::vector<std::string> about;
    for (const std::string& call : Calls())
      if (call.find(" " + path) != std::string::npos) about.push_back(call);
    return about;
  }
  int failFsyncOf = -1;  // an fsync of this descriptor fails with EIO

 private:
  std::string Relative(const std::string& path) const {
    // A path that starts with the root loses it and the slash after it: with root "/tmp/x",
    // "/tmp/x/data/db.dat" becomes "data/db.dat". The root itself becomes ".", and other paths
    // stay whole.
    return path.rfind(root_, 0) == 0 ? (path.size() == root_.size() ? "." : path.substr(root_.size() + 1)) : path;
  }
  void Note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  static int Fsync(int fd) {
    char target[PATH_MAX] = {};
    // The hook gets only a descriptor, so the path is read back from its link under /proc.
    // readlink adds no terminating zero, hence the explicit length n below.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // Noted before the failure is decided, so a flush that is made to fail still shows in the log.
    active_->Note("fsync " + active_->Relative(n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
    if (fd == active_->failFsyncOf) {
      errno = EIO;
      return -1;
    }
    // Calls that are not made to fail reach the real system, so the tests can check the files on
    // disk as well as the log.
    return ::fsync(fd);
  }
  static int Rename(const char* from, const char* to) {
    active_->Note("rename " + active_->Relative(from) + " " + active_->Relative(to));
    return std::rename(from, to);
  }

  static constexpr mvstore::MvReplaceCalls kCalls{Fsync, Rename};
  static inline CallLog* active_ = nullptr;
  std::string root_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST(DurableReplaceTest, FlushesTheNewFileRenamesItAndFlushesTheFolderInThatOrder) {
  mvtest::TempDataDir dir(false);
  dir.Write("data/db.dat", "old");
  CallLog log(dir.Path());
  ASSERT_TRUE(mvstore::ReplaceFileBytes(dir.File("data/db.dat").c_str(), "new", 3));
  EXPECT_EQ(log.Calls(), (std::vector<std::string>{"fsync data/db.dat.new", "rename data/db.dat.new data/db.dat",
                                                   "fsync data"}));
  EXPECT_EQ(dir.Read("data/db.dat"), "new");
  EXPECT_FALSE(dir.Exists("data/db.dat.new"));
}

TEST(DurableReplaceTest, AFailedWriteOrFlushLeavesTheOldFileAndNothingBeside) {
  mvtest::TempDataDir dir(false);
  dir.Write("data/db.dat", "old");
  const std::string path = dir.File("data/db.dat");
  // The writer puts one byte into the new file and then reports failure whatever WriteAll
  // returned, so the replacement is given up with a partly written file beside the old one.
  EXPECT_FALSE(mvstore::ReplaceFile(path.c_str(), [](int fd) { return mvplat::WriteAll(fd, "x", 1) && false; }));
  EXPECT_EQ(dir.Read("data/db.dat"), "old");
  EXPECT_FALSE(dir.Exists("data/db.dat.new"));

  CallLog log(dir.Path());
  mvstore::MvReplacement file;
  ASSERT_TRUE(file.Open(path.c_str()));
  ASSERT_TRUE(file.Write("new", 3));
  // The descriptor is known only after Open, so the failure is armed here, and it hits this file's
  // flush alone.
  log.failFsyncOf = file.Fd();
  EXPECT_FALSE(file.Commit());
  // Checked before Discard, whose own system calls could change errno.
  EXPECT_EQ(errno, EIO);
  file.Discard();
  EXPECT_EQ(dir.Read("data/db.dat"), "old");
  EXPECT_FALSE(dir.Exists("data/db.dat.new"));
  // The one call is "fsync data/db.dat.new", found because the path is its prefix. A rename would
  // have made it two.
  EXPECT_TRUE(log.CallsAbout("data/db.dat").size() == 1) << "no rename after a failed flush";
}

TEST(DurableReplaceTest, ASecondWriterOfTheSameFileIsTurnedAwayAndALeftoverIsReused) {
  mvtest::TempDataDir dir(false);
  dir.Write("data/db.dat", "old");
  // The leftover is longer than the "first" written below, so reading back exactly "first" also
  // proves that none of its old bytes remain.
  dir.Write("data/db.dat.new", "a leftover of a run that did not finish");
  const std::string path = dir.File("data/db.dat");
  mvstore::MvReplacement first;
  ASSERT_TRUE(first.Open(path.c_str()));
  ASSERT_TRUE(first.Write("first", 5));
  mvstore::MvReplacement second;
  EXPECT_FALSE(second.Open(path.c_str()));
  EXPECT_EQ(errno, EBUSY);
  ASSERT_TRUE(first.Commit());
  EXPECT_EQ(dir.Read("data/db.dat"), "first");
  // Once the first is done, the next writer may begin.
  ASSERT_TRUE(second.Open(path.c_str()));
  // This is the same object whose Open was refused above, so a refused Open must leave it fit for
  // another try.
  ASSERT_TRUE(second.Write("second", 6));
  ASSERT_TRUE(second.Commit());
  EXPECT_EQ(dir.Read("data/db.dat"), "second");
}

TEST(DurableReplaceTest, FilesOfOneGenerationAreAllFlushedBeforeAnyRenameAndTheFolderOnceAfter) {
  mvtest::TempDataDir dir(false);
  CallLog log(dir.Path());
  mvstore::MvReplacement a, b;
  ASSERT_TRUE(a.Open(dir.File("data/a.dat").c_str()));
  ASSERT_TRUE(b.Open(dir.File("data/b.dat").c_str()));
  ASSERT_TRUE(a.Write("A", 1) && b.Write("B", 1));
  // && runs left to right, which fixes the order of a and b in the expected log. Both flushes come
  // before either rename, so neither new file takes its place until both are on disk.
  ASSERT_TRUE(a.Sync() && b.Sync());
  ASSERT_TRUE(a.RenameOver() && b.RenameOver());
  // Both files lie in the same folder, so one flush, asked for through either path, covers both
  // renames.
  ASSERT_TRUE(mvstore::SyncDirectoryOf(dir.File("data/a.dat").c_str()));
  EXPECT_EQ(log.Calls(), (std::vector<std::string>{"fsync data/a.dat.new", "fsync data/b.dat.new",
                                                   "rename data/a.dat.new data/a.dat",
                                                   "rename data/b.dat.new data/b.dat", "fsync data"}));
  EXPECT_EQ(dir.Read("data/a.dat") + dir.Read("data/b.dat"), "AB");
}

TEST(DurableReplaceTest, TheConsolesWritersGoThroughIt) {
  mvtest::TempDataDir dir;
  CallLog log(dir.Path());
  MvServiceHost host;
  host.ReadConfig();
  (void)host.LoadFiles(MVF_SEARCH_MONITOR);
  // The flush of the folder is logged as "fsync data", which does not contain the file's path, so
  // only two calls are expected here.
  EXPECT_EQ(log.CallsAbout(kSearchMonitorFile),
            (std::vector<std::string>{"fsync data/SearchMonitor.dat.new",
                                      "rename data/SearchMonitor.dat.new data/SearchMonitor.dat"}));
  host.UnloadFiles(MVF_SEARCH_MONITOR);

  // The category compile: the twelve files flushed, then renamed, then their folder flushed once.
  MvCategoryCompiler compiler;
  ASSERT_TRUE(compiler.AllocateBuffer(1024));
  ASSERT_TRUE(compiler.Create(dir.File(kCategoryDirectory).c_str(), nullptr));
  // Counting from here leaves out the calls of the monitor file above and whatever Create made, so
  // that only those of Close are compared.
  const size_t before = log.Calls().size();
  ASSERT_TRUE(compiler.Close());
  std::vector<std::string> expected;
  // The expected order follows kCategoryFiles, with one full pass for the flushes and a second for
  // the renames. A flush and rename done file by file would fail the comparison.
  for (const MvCategoryFile& file : kCategoryFiles)
    expected.push_back(std::string("fsync data/search/") + file.fileName + ".new");
  for (const MvCategoryFile& file : kCategoryFiles)
    expected.push_back(std::string("rename data/search/") + file.fileName + ".new data/search/" + file.fileName);
  expected.push_back("fsync data/search");
  const std::vector<std::string> calls = log.Calls();
  // The whole tail of the log is compared, so an extra or repeated call fails the test just as a
  // missing one does.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), expected);
}

}  // namespace
