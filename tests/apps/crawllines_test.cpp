// The lines of crawls that run at once (apps/mvcrawllines.h): printed as one crawl at a time prints
// them, whatever order the crawls print and end in; held lines beyond the memory bound go to a
// nameless file and come back whole; without such a file they are bounded and the loss is said.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/mvcrawllines.h"
#include "mvtestenv.h"

namespace {

class Recording : public ConsoleSink {
 public:
  void Print(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += text;
  }
  void Clear() override {}
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

TEST(CrawlLinesTest, CrawlsArePrintedInTheOrderTheyBegan) {
  Recording out;
  mvtest::TempDataDir dir;
  MvCrawlLines lines(out, dir.Path() + "/temp/index");
  MvCrawlLines::Sink* a = lines.Begin();
  MvCrawlLines::Sink* b = lines.Begin();
  MvCrawlLines::Sink* c = lines.Begin();
  c->Print("c1\n");
  b->Print("b1\n");
  a->Print("a1\n");  // the head prints straight through
  EXPECT_EQ(out.Text(), "a1\n");
  c->Print("c2\n");
  lines.End(c);
  b->Print("b2\n");
  EXPECT_EQ(out.Text(), "a1\n");
  lines.End(a);  // b becomes the head: its held lines come, and it prints straight through
  EXPECT_EQ(out.Text(), "a1\nb1\nb2\n");
  b->Print("b3\n");
  MvCrawlLines::Sink* d = lines.Begin();
  d->Print("d1\n");
  lines.End(b);
  lines.End(d);
  lines.WaitAllPrinted();
  EXPECT_EQ(out.Text(), "a1\nb1\nb2\nb3\nc1\nc2\nd1\n");
}

TEST(CrawlLinesTest, HeldLinesBeyondTheMemoryBoundComeBackWholeFromTheirFile) {
  Recording out;
  mvtest::TempDataDir dir;
  MvCrawlLines lines(out, dir.Path() + "/temp/index");
  MvCrawlLines::Sink* head = lines.Begin();
  MvCrawlLines::Sink* behind = lines.Begin();
  std::string expected;
  std::thread crawl([&] {
    for (int i = 0; i < 20000; ++i) {
      const std::string line = "  &g&(dir)&0& \\\\PC\\share\\directory number " + std::to_string(i) + "\n";
      behind->Print(line.c_str());
    }
  });
  crawl.join();
  for (int i = 0; i < 20000; ++i) expected += "  &g&(dir)&0& \\\\PC\\share\\directory number " + std::to_string(i) + "\n";
  ASSERT_GT(expected.size(), 8 * MvCrawlLines::kHeldInMemory);
  // The held lines are nameless: nothing is left in temp/index by its name.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path() + "/temp/index"));
  head->Print("head\n");
  lines.End(behind);
  lines.End(head);
  lines.WaitAllPrinted();
  EXPECT_EQ(out.Text(), "head\n" + expected);
}

TEST(CrawlLinesTest, WithoutAFileTheHeldLinesAreBoundedAndTheLossSaid) {
  Recording out;
  MvCrawlLines lines(out, "/nonexistent/temp/index");
  MvCrawlLines::Sink* head = lines.Begin();
  MvCrawlLines::Sink* behind = lines.Begin();
  const std::string line(1000, 'x');
  for (int i = 0; i < 3000; ++i) behind->Print((line + "\n").c_str());
  lines.End(head);
  lines.End(behind);
  lines.WaitAllPrinted();
  const std::string text = out.Text();
  EXPECT_LE(text.size(), MvCrawlLines::kMostHeldWithoutFile + 2000);
  EXPECT_NE(text.find("lines of this machine were lost"), std::string::npos);
}

}  // namespace
