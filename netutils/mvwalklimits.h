#pragma once
// What ends one machine's walk early, for both walkers: the per-machine limits read from
// moravel.ini (IndexMaxRecords name records, IndexMaxSeconds of walking), the depth bound of the
// share walk, and the stop of the service that runs the walk or of the whole process.
//
// A limit that is reached ends the walk as a valid index of what was walked (the pair gets its end
// mark) and the console names the limit. A stop ends it as cut short: the unfinished pair is
// deleted and LastIndexed stays as it was.
//
// Thread contract: a walk reads its limits on its own thread; stopRequested is called there too and
// must be safe to call while other threads raise the stop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class MvIndexFilePair;

constexpr uint32_t kDefaultIndexMaxRecords = 10000000;
constexpr uint32_t kDefaultIndexMaxSeconds = 21600;
constexpr int kDefaultWalkMaxDepth = 64;
constexpr uint64_t kDefaultFtpMaxListingBytes = 268435456;  // 256 MiB
constexpr size_t kDefaultDirQueueInMemory = 64 * 1024;   // entries of 256 bytes: 16 MiB

struct MvWalkLimits {
  uint32_t maxRecords = kDefaultIndexMaxRecords;
  uint32_t maxSeconds = kDefaultIndexMaxSeconds;
  // Levels below a share's root where the server gives no file ids to find loops with.
  int maxDepth = kDefaultWalkMaxDepth;
  // Bytes one FTP listing's data connection may deliver (FtpMaxListingBytes): an endless listing
  // would otherwise fill the disk of temp/index.
  uint64_t ftpMaxListingBytes = kDefaultFtpMaxListingBytes;
  // Directories the walk's queue keeps in memory (MvDirQueue); the rest wait in its spill file.
  // Crawls that run at once each take a smaller share.
  size_t dirQueueInMemory = kDefaultDirQueueInMemory;
  // The service's stop request; empty: only the process's shut-down stops a walk.
  std::function<bool()> stopRequested;
};

// One walk against its limits, from its start.
class MvWalkBudget {
 public:
  explicit MvWalkBudget(const MvWalkLimits& limits);

  // A stop request or the process's shut-down.
  bool Stopping() const;
  // The console line of the limit that ends the walk now (a record limit the pair has reached, a
  // full index file, or the walking time), or "" while the walk may go on.
  std::string LimitLine(const MvIndexFilePair& files) const;
  const MvWalkLimits& Limits() const { return limits_; }
  // The end of the walking time (IndexMaxSeconds after the start).
  std::chrono::steady_clock::time_point Deadline() const { return deadline_; }

 private:
  const MvWalkLimits& limits_;
  std::chrono::steady_clock::time_point deadline_;
};

