// mvsearch: searches the category databases of the running console from a terminal, as a search
// front end does, and records each search in the console's search monitor.
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tools/common/mvtoolcli.h"
#include "tools/common/mvutf8.h"
#include "tools/search/mvsearchcore.h"

namespace {

constexpr const char* kTool = "mvsearch";

constexpr const char* kHelp =
    "Usage: mvsearch [-d DIR] WORDS... [--category NAME] [--machine NAME] [--limit N] [--folders]\n"
    "\n"
    "Searches the databases that the running console publishes (its shared names under\n"
    "$MV_SHARED_NAMES_DIR) for every file whose name contains all WORDS, case-blind.\n"
    "Each hit is printed as one line: its full path (\\\\MACHINE\\share\\dir\\name, or\n"
    "ftp://ADDRESS/dir/name for an FTP site), its size in bytes, whether the machine is online\n"
    "and, when the machine has one, its exception name. The search is shown in the console's\n"
    "search monitor.\n"
    "\n"
    "  --category NAME  only music, picture, movie, files, doc or other\n"
    "  --machine NAME   only the machine of this name (or exception name)\n"
    "  --limit N        at most N hits (a last line says when there were more)\n"
    "  --folders        folders too: also files whose folder path (share and folders, or the\n"
    "                   FTP server path) holds some of the words and whose name holds the\n"
    "                   others, after the name hits of each category (as the web page by default)\n"
    "  --threads N      scan with at most N threads (default: up to 12)\n"
    "  -d DIR           the data directory the console must be serving (default: any)\n"
    "  -h, --help       this text\n"
    "  -V, --version    the version\n";

// The hits' lines, written out a block at a time by a thread of their own, so that writing into a
// file (the kernel's copy of each block) goes on beside the search.
class HitWriter {
 public:
  // The adding thread alone touches out_; it shares only blocks_ and finished_ with the writing
  // thread, both under mutex_. Add and Finish take no lock for out_, so they must not run at the
  // same time.
  HitWriter() : thread_([this] { WriteBlocks(); }) {}
  ~HitWriter() { Finish(); }
  HitWriter(const HitWriter&) = delete;
  HitWriter& operator=(const HitWriter&) = delete;
  void Add(const mvsearch::SearchHit& hit) {
    char size[16];
    // to_chars writes no terminating zero, so the end pointer is what gives the length of the
    // digits.
    const auto sizeEnd = std::to_chars(size, size + sizeof size, hit.size).ptr;
    const std::string_view online = hit.online ? "\tonline" : "\toffline";
    // A raw tab or newline inside a name would split the line into wrong fields or into two lines,
    // so such hits take the slower way through escaped copies.
    if (mvtool::HasControls(hit.path) || mvtool::HasControls(hit.exceptionName)) {
      out_ += mvtool::EscapeControls(hit.path);
      out_ += '\t';
      out_.append(size, sizeEnd);
      out_ += online;
      if (!hit.exceptionName.empty()) out_ += '\t' + mvtool::EscapeControls(hit.exceptionName);
      out_ += '\n';
    } else {
      // Most lines: every piece copied once into room made for the whole line.
      const size_t sizeLength = static_cast<size_t>(sizeEnd - size);
      // Counts the tab in front of the name too, so 0 also means that there is no exception field.
      const size_t exception = hit.exceptionName.empty() ? 0 : 1 + hit.exceptionName.size();
      size_t at = out_.size();
      // This sum must match the puts below byte for byte: a shorter one lets memcpy run past the
      // end, a longer one leaves zero bytes in the output. A path of 20 bytes, a size of 4 digits,
      // "\tonline" (7) and an exception name of 5 give 20 + 1 + 4 + 7 + 6 + 1 = 39.
      out_.resize(at + hit.path.size() + 1 + sizeLength + online.size() + exception + 1);
      // Taken after the resize, which may move the buffer.
      char* line = out_.data();
      const auto put = [&](const char* bytes, size_t length) {
        std::memcpy(line + at, bytes, length);
        at += length;
      };
      put(hit.path.data(), hit.path.size());
      put("\t", 1);
      put(size, sizeLength);
      put(online.data(), online.size());
      if (exception != 0) {
        put("\t", 1);
        put(hit.exceptionName.data(), hit.exceptionName.size());
      }
      put("\n", 1);
    }
    // Tested only after a whole line, so a block never ends inside one; it may pass kBlock by part
    // of its last line.
    if (out_.size() >= kBlock) Flush();
  }
  // Every line added so far written out; no line may be added after it.
  void Finish() {
    // The destructor calls this again after main has done so, and then finds the thread already
    // joined. When main returns early, the destructor's call is the one that writes what was
    // added.
    if (!thread_.joinable()) return;
    Flush();
    {
      // Set under the lock, so that the writing thread cannot miss it between testing its
      // condition and going to sleep.
      const std::lock_guard lock(mutex_);
      finished_ = true;
    }
    ready_.notify_one();
    thread_.join();
    std::fflush(stdout);
  }

 private:
  static constexpr size_t kBlock = 64u << 10;
  void Flush() {
    if (out_.empty()) return;
    {
      const std::lock_guard lock(mutex_);
      blocks_.push_back(std::move(out_));
    }
    // Notified after the lock is released, so the woken thread need not wait for it.
    ready_.notify_one();
    // A moved-from string has no promised content, so a fresh one is started. The room beyond
    // kBlock lets the line that crosses the limit fit, as a rule, without another allocation.
    out_ = std::string();
    out_.reserve(kBlock + 4096);
  }
  void WriteBlocks() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return finished_ || !blocks_.empty(); });
      // Tests the queue and not finished_, so blocks still waiting when Finish is called are
      // written before the thread ends.
      if (blocks_.empty()) return;  // finished, and every block written
      const std::string block = std::move(blocks_.front());
      blocks_.pop_front();
      // Released before the write, so a slow terminal or disk does not hold up Flush, and with it
      // the search.
      lock.unlock();
      std::fwrite(block.data(), 1, block.size(), stdout);
    }
  }
  std::string out_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> blocks_;  // in the order of their lines
  bool finished_ = false;
  std::thread thread_;  // last: it starts once the members above exist
};

}  // namespace

int main(int argc, char** argv) {
  const mvtool::ToolArgs args(argc, argv, {"-d", "--category", "--machine", "--limit", "--threads"}, {"--folders"});
  if (const auto answered = mvtool::AnswerHelpOrVersion(args, kTool, kHelp)) return *answered;

  mvsearch::SearchQuery query;
  // One argument may give several words. The check for no words comes after the splitting, so
  // arguments that yield none are refused as well.
  for (const std::string& arg : args.Positional())
    for (std::string& word : mvsearch::SplitWords(arg)) query.words.push_back(std::move(word));
  if (query.words.empty()) return mvtool::UsageError(kTool, "no word to search for");
  if (const auto category = args.Value("--category")) {
    SearchCategory c;
    if (!mvsearch::ParseCategory(*category, &c))
      return mvtool::UsageError(kTool, "unknown category " + *category +
                                           " (music, picture, movie, files, doc or other)");
    query.category = c;
  }
  query.machine = args.Value("--machine").value_or("");
  query.folders = args.Has("--folders");
  query.oneShot = true;
  if (const auto limit = args.Value("--limit")) {
    const auto n = mvtool::ParseNumber(*limit, 1, 1000000000);
    if (!n) return mvtool::UsageError(kTool, "--limit needs a number of at least 1, not " + *limit);
    query.limit = static_cast<size_t>(*n);
  }
  if (const auto threads = args.Value("--threads")) {
    const auto n = mvtool::ParseNumber(*threads, 1, 256);
    if (!n) return mvtool::UsageError(kTool, "--threads needs a number from 1 to 256, not " + *threads);
    query.threads = static_cast<unsigned>(*n);
  }
  std::string wantedDirectory;
  // Asked for only when -d is given: without it any console will do, and wantedDirectory stays
  // empty to say so.
  if (args.Value("-d")) {
    wantedDirectory = mvtool::DataDirectory(args, kTool);
    if (wantedDirectory.empty()) return mvtool::kExitFailure;
  }

  mvsearch::MvSearchCore core;
  std::string why;
  switch (core.Open(&why)) {
    case mvsearch::SearchStatus::kOk:
      break;
    case mvsearch::SearchStatus::kNotPublished:
      std::fprintf(stderr, "%s: searching is not possible: %s\n", kTool, why.c_str());
      return mvtool::kExitSearchDisabled;
    default:
      std::fprintf(stderr, "%s: %s\n", kTool, why.c_str());
      return mvtool::kExitBadFile;
  }
  // Possible only after Open, since the directory comes from the console that was found.
  if (!wantedDirectory.empty() && core.DataDirectory() != wantedDirectory) {
    std::fprintf(stderr, "%s: %s: searching is not possible: the running console serves %s\n", kTool,
                 wantedDirectory.c_str(), core.DataDirectory().c_str());
    return mvtool::kExitSearchDisabled;
  }

  HitWriter writer;
  size_t shown = 0;
  // Neither Add nor the counter is locked, so this callback relies on being called for one hit at
  // a time.
  const mvsearch::SearchResult result = core.Search(query, [&](const mvsearch::SearchHit& hit) {
    writer.Add(hit);
    ++shown;
  });
  // Hits passed on before the failure are still printed, as the writer's destructor finishes them
  // on return.
  if (result.status == mvsearch::SearchStatus::kDisabled) {
    std::fprintf(stderr, "%s: searching is disabled (a maintenance run has not finished, or the console has stopped)\n",
                 kTool);
    return mvtool::kExitSearchDisabled;
  }
  if (result.status != mvsearch::SearchStatus::kOk) {
    std::fprintf(stderr, "%s: %s\n", kTool, result.error.c_str());
    return mvtool::kExitBadFile;
  }
  // Reached only by a search that succeeded, so failed ones are not recorded.
  core.RecordSearch("127.0.0.1", mvsearch::DescribeQuery(query));

  // Must come before the printf calls below: the writing thread uses the same stdout, and the
  // closing lines have to follow the last hit.
  writer.Finish();
  if (result.limited) std::printf("(%zu of %zu hits; raise --limit to see them all)\n", shown, result.total);
  // The count goes to a terminal only. A pipe or file gets just the hits and, when the limit cut
  // them off, the line above.
  if (isatty(STDOUT_FILENO) != 0) std::printf("%zu hit%s\n", shown, shown == 1 ? "" : "s");
  return mvtool::kExitOk;
}
