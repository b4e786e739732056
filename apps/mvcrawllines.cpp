#include "apps/mvcrawllines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace {

bool WriteAll(int fd, const char* data, size_t size, size_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<size_t>(n);
  }
  return true;
}

// Prints every line of a spill file of `bytes` bytes, in order.
void PrintSpill(ConsoleSink& out, int fd, size_t bytes) {
  std::string text;
  for (size_t at = 0; at + 4 <= bytes;) {
    uint8_t length[4];
    if (pread(fd, length, sizeof length, static_cast<off_t>(at)) != 4) return;
    const size_t size = static_cast<size_t>(length[0]) | static_cast<size_t>(length[1]) << 8 |
                        static_cast<size_t>(length[2]) << 16 | static_cast<size_t>(length[3]) << 24;
    at += 4;
    if (size > bytes - at) return;
    text.resize(size);
    if (size > 0 && pread(fd, text.data(), size, static_cast<off_t>(at)) != static_cast<ssize_t>(size)) return;
    at += size;
    out.Print(text.c_str());
  }
}

}  // namespace

MvCrawlLines::MvCrawlLines(ConsoleSink& out, std::string spillDirectory)
    : out_(out), spillDirectory_(std::move(spillDirectory)) {}

MvCrawlLines::~MvCrawlLines() { WaitAllPrinted(); }

MvCrawlLines::Sink* MvCrawlLines::Begin() {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.push_back(std::make_unique<Sink>(*this));
  Sink* sink = sinks_.back().get();
  sink->live_ = sinks_.size() == 1;
  return sink;
}

void MvCrawlLines::Sink::Print(const char* text) {
  {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    if (!live_) {
      owner_.Hold(*this, text);
      return;
    }
  }
  // Only the head is live, and it becomes live once everything before it is printed.
  owner_.out_.Print(text);
}

// With the lock held.
void MvCrawlLines::Hold(Sink& sink, const char* text) {
  sink.held_.emplace_back(text);
  sink.heldBytes_ += sink.held_.back().size();
  if (sink.heldBytes_ <= kHeldInMemory) return;
  if (!sink.spill_.IsOpen() && !spillDirectory_.empty()) {
    std::string name = spillDirectory_ + "/LINESXXXXXX";
    sink.spill_.Reset(mkostemp(name.data(), O_CLOEXEC));
    if (sink.spill_.IsOpen()) unlink(name.c_str());  // nameless: gone once closed
    sink.spillBytes_ = 0;
  }
  if (sink.spill_.IsOpen()) {
    std::string bytes;
    for (const std::string& line : sink.held_) {
      const uint32_t size = static_cast<uint32_t>(line.size());
      const char length[4] = {static_cast<char>(size), static_cast<char>(size >> 8), static_cast<char>(size >> 16),
                              static_cast<char>(size >> 24)};
      bytes.append(length, 4);
      bytes += line;
    }
    if (WriteAll(sink.spill_.Get(), bytes.data(), bytes.size(), sink.spillBytes_)) {
      sink.spillBytes_ += bytes.size();
      sink.held_.clear();
      sink.heldBytes_ = 0;
      return;
    }
  }
  // No file, or a full one: the lines stay in memory up to a bound; the rest are counted and said
  // to be lost when the crawl's turn comes.
  if (sink.heldBytes_ > kMostHeldWithoutFile) {
    sink.heldBytes_ -= sink.held_.back().size();
    sink.held_.pop_back();
    ++sink.dropped_;
  }
}

void MvCrawlLines::End(Sink* sink) {
  std::unique_lock<std::mutex> lock(mutex_);
  sink->ended_ = true;
  if (sinks_.empty() || sinks_.front().get() != sink || !sink->live_) return;  // printed when its turn comes
  sinks_.pop_front();
  FlushFrom(lock);
}

// The head has gone: prints the held lines of the crawls after it, in order, until one is still
// running (it becomes live) or none is left. Printing runs without the lock, so that the crawls go
// on holding their lines meanwhile.
void MvCrawlLines::FlushFrom(std::unique_lock<std::mutex>& lock) {
  while (!sinks_.empty()) {
    Sink& next = *sinks_.front();
    if (next.held_.empty() && !next.spill_.IsOpen() && next.dropped_ == 0) {
      if (!next.ended_) {
        next.live_ = true;
        break;
      }
      sinks_.pop_front();
      continue;
    }
    std::vector<std::string> held = std::move(next.held_);
    next.held_.clear();
    next.heldBytes_ = 0;
    if (next.dropped_ > 0) {
      held.push_back("  &R&" + std::to_string(next.dropped_) +
                     " lines of this machine were lost: temp/index takes no file to hold them\n");
      next.dropped_ = 0;
    }
    mvplat::UniqueFd spill(next.spill_.Release());
    const size_t spillBytes = next.spillBytes_;
    next.spillBytes_ = 0;
    lock.unlock();
    if (spill.IsOpen()) PrintSpill(out_, spill.Get(), spillBytes);
    for (const std::string& line : held) out_.Print(line.c_str());
    lock.lock();
  }
  printed_.notify_all();
}

void MvCrawlLines::WaitAllPrinted() {
  std::unique_lock<std::mutex> lock(mutex_);
  printed_.wait(lock, [this] { return sinks_.empty(); });
}
