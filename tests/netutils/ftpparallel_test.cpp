// Two FTP sites crawled at once, each on its own thread against its own real server (pyftpdlib):
// every walk has its own session, queue, listing file and log, so neither sees the other's state.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <functional>
#include <thread>
#include <tuple>

#include "apps/mvservicehost.h"
#include "mvftplogcapture.h"
#include "mvpyftpd.h"
#include "mvtestenv.h"
#include "netutils/mvftpindexer.h"

namespace {

// Both walks reach their first directory before either goes on, so they are under way together.
class Rendezvous {
 public:
  // The first walk to arrive sleeps, with the mutex released, until the second raises the count to
  // 2 and wakes it. The wait ends after five seconds at the latest, so a walk that fails before
  // its first directory cannot hang the other.
  void Arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return arrived_ >= 2; });
  }
  bool Met() {
    std::lock_guard lock(mutex_);
    return arrived_ >= 2;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

// The console of one walk: records its lines, and meets the other walk at its first directory.
class WalkConsole : public ConsoleSink {
 public:
  // Only a reference is kept, so the Rendezvous must outlive the console; the test declares it
  // first for that reason.
  explicit WalkConsole(Rendezvous& rendezvous) : rendezvous_(rendezvous) {}
  void Print(const char* text) override {
    // rfind with position 0 tests whether the text starts with three blanks and a slash. Without
    // met_, one walk would arrive again at its second directory and reach the count of 2 alone.
    const bool firstDirectory = std::string(text).rfind("   /", 0) == 0 && !met_;
    {
      // The lock covers the append only. It is released before Arrive, which can block for
      // seconds.
      std::lock_guard lock(mutex_);
      text_ += text;
    }
    if (firstDirectory) {
      met_ = true;
      rendezvous_.Arrive();
    }
  }
  // Recorded text is kept, since the test searches the whole of it at the end.
  void Clear() override {}
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  Rendezvous& rendezvous_;
  bool met_ = false;  // touched by the walk's thread only
  std::mutex mutex_;
  std::string text_;
};

// Writes 4 folders of 5 files each. The tag is in the folder names and the file names, so one
// entry that strays into the other site's output is found by searching for the tag.
void FillSite(mvtest::PyFtpServer& ftp, const std::string& tag) {
  for (int d = 0; d < 4; ++d) {
    const std::string folder = tag + "-dir" + std::to_string(d);
    for (int f = 0; f < 5; ++f) ftp.WriteFile(folder + "/" + tag + "-file" + std::to_string(f) + ".txt", tag);
  }
}

TEST(FtpParallelTest, TwoSitesAreWalkedAtOnceEachIntoItsOwnFiles) {
  mvtest::TempDataDir dir;
  MvServiceHost host;
  host.ReadConfig();
  mvtest::FtpLogCapture limits{5000};
  mvtest::PyFtpServer first, second;
  FillSite(first, "alpha");
  FillSite(second, "beta");
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());

  Rendezvous rendezvous;
  WalkConsole firstConsole(rendezvous), secondConsole(rendezvous);
  bool firstIndexed = false, secondIndexed = false;
  // Each thread writes its own flag, console and machine name, so the flags need no lock; they are
  // read only after the joins.
  const auto walk = [&](WalkConsole& console, mvtest::PyFtpServer& ftp, const char* machine, bool& indexed) {
    indexed = FtpIndexSite(&console, host.DataDirectory(), machine, ftp.User().c_str(), ftp.Password().c_str(),
                           "127.0.0.1", ftp.Port());
  };
  // std::thread copies its arguments, so the references must be wrapped in std::ref.
  std::thread a(walk, std::ref(firstConsole), std::ref(first), "SITEA", std::ref(firstIndexed));
  std::thread b(walk, std::ref(secondConsole), std::ref(second), "SITEB", std::ref(secondIndexed));
  // Both joins come before any check. A failed ASSERT returns from the test, and destroying a
  // thread that is still joinable would end the process.
  a.join();
  b.join();

  EXPECT_TRUE(rendezvous.Met()) << "the walks did not overlap";
  ASSERT_TRUE(firstIndexed) << firstConsole.Text();
  ASSERT_TRUE(secondIndexed) << secondConsole.Text();
  // The same checks run for both machines with the tags swapped: the own tag must be present and
  // the other one absent.
  for (const auto& [machine, own, other] : {std::tuple{"SITEA", "alpha", "beta"}, std::tuple{"SITEB", "beta", "alpha"}}) {
    SCOPED_TRACE(machine);
    const std::string tmd = dir.Read(std::string("temp/index/") + machine + ".tmd");
    const std::string tmn = dir.Read(std::string("temp/index/") + machine + ".tmn");
    const std::string log = dir.Read(std::string("temp/index/") + machine + ".log");
    for (int d = 0; d < 4; ++d) {
      EXPECT_NE(tmd.find(std::string("/") + own + "-dir" + std::to_string(d) + "/"), std::string::npos) << tmd;
      EXPECT_NE(log.find(std::string("   /") + own + "-dir" + std::to_string(d) + "/\n"), std::string::npos) << log;
    }
    // File names repeat in all four folders, so this shows that each name was stored, not how
    // often.
    for (int f = 0; f < 5; ++f)
      EXPECT_NE(tmn.find(std::string(own) + "-file" + std::to_string(f) + ".txt"), std::string::npos) << tmn;
    EXPECT_EQ(tmd.find(other), std::string::npos) << tmd;
    EXPECT_EQ(tmn.find(other), std::string::npos) << tmn;
    EXPECT_EQ(log.find(other), std::string::npos) << log;
  }
  EXPECT_EQ(firstConsole.Text().find("beta"), std::string::npos) << firstConsole.Text();
  EXPECT_EQ(secondConsole.Text().find("alpha"), std::string::npos) << secondConsole.Text();
}

}  // namespace
