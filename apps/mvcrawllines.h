#pragma once
// The console lines of crawls that run at once, printed as a one-at-a-time cycle prints them: the
// lines of one crawl together, the crawls in the order they began. The crawl at the head prints
// straight through; every other one's lines are held until the crawls before it are printed, in a
// buffer of its own that moves to a nameless file in the spill directory (temp/index) once it holds
// more than kHeldInMemory bytes. A long crawl at the head holds back only the others' lines.
// Print and End never wait for the crawls before.
//
// Thread contract: Begin is called by one thread (the dispatcher), in order; each sink's Print by the
// one thread running its crawl, then End once by that thread. Lines reach `out` from one thread at a
// time, in order.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/console_window.h"
#include "platform/file_handle.h"

class MvCrawlLines {
 public:
  static constexpr size_t kHeldInMemory = 64 * 1024;
  // Where the spill file cannot be made or written, a crawl's held lines beyond this many bytes are
  // dropped (and counted in a line of their own).
  static constexpr size_t kMostHeldWithoutFile = 1024 * 1024;

  MvCrawlLines(ConsoleSink& out, std::string spillDirectory);
  ~MvCrawlLines();
  MvCrawlLines(const MvCrawlLines&) = delete;
  MvCrawlLines& operator=(const MvCrawlLines&) = delete;

  class Sink;
  // The sink of the next crawl.
  Sink* Begin();
  // The crawl of sink is done; the sink is gone once its lines are printed.
  void End(Sink* sink);
  // Waits until every begun crawl has ended and its lines are printed.
  void WaitAllPrinted();

 private:
  friend class Sink;
  void Hold(Sink& sink, const char* text);
  void FlushFrom(std::unique_lock<std::mutex>& lock);

  ConsoleSink& out_;
  const std::string spillDirectory_;
  std::mutex mutex_;
  std::condition_variable printed_;
  std::deque<std::unique_ptr<Sink>> sinks_;  // in order; the front is the head
};

class MvCrawlLines::Sink : public ConsoleSink {
 public:
  explicit Sink(MvCrawlLines& owner) : owner_(owner) {}
  void Print(const char* text) override;
  void Clear() override {}  // a crawl's own lines never clear the panel

 private:
  friend class MvCrawlLines;
  MvCrawlLines& owner_;
  bool live_ = false;   // its lines go straight to the console
  bool ended_ = false;
  std::vector<std::string> held_;  // newer than what the spill file holds
  size_t heldBytes_ = 0;
  mvplat::UniqueFd spill_;         // older held lines: each a 4-byte length and its bytes
  size_t spillBytes_ = 0;
  size_t dropped_ = 0;
};
