/*
 * Holds both ends of a crawl that runs in a process of its own. The starting side turns an
 * MvCrawlOrder into arguments and decodes the report with MvCrawlReportReader; the child parses
 * the arguments back, crawls, and writes messages to the channel. A message is a kind byte, a
 * four-byte length with the low byte first, and the body. The keys written by CrawlOrderArguments
 * and those ParseCrawlOrder asks for must stay the same set, as a missing or an extra one fails
 * the order.
 */
#include "netutils/mvcrawlchild.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "netutils/mvindexpath.h"
#include "platform/file_handle.h"

namespace {

// These words have to be ones ParseFtpMode accepts, since the child reads the mode back with it.
const char* FtpModeName(MvFtpMode mode) {
  switch (mode) {
    case MvFtpMode::Passive: return "passive";
    case MvFtpMode::Auto: return "auto";
    case MvFtpMode::Active: break;
  }
  return "active";
}

// Takes plain digits only, because strtoull by itself would accept leading blanks and a sign.
// Twenty characters is the length of the largest 64-bit value, 18446744073709551615; a larger
// number of the same length is caught through errno. On failure *value is left alone.
bool ParseNumber(const std::string& text, uint64_t most, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would be
  // taken for one.
  errno = 0;
  const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || n > most) return false;
  *value = n;
  return true;
}

// Raised by SIGTERM (the console's stop, or its death) and by a channel that cannot be written.
std::atomic<bool> g_stop{false};
// The signal handler writes this flag, and an atomic may be used there only if it needs no lock.
static_assert(std::atomic<bool>::is_always_lock_free);

void OnStopSignal(int) { g_stop.store(true); }

// A body of 300 bytes (0x12C) gets the length bytes 44, 1, 0, 0. The size is not checked here:
// callers keep it within kMostCrawlMessageBytes, beyond which the reader gives up the report.
bool Send(int fd, MvCrawlMessage kind, const char* body, size_t size) {
  const uint32_t n = static_cast<uint32_t>(size);
  const char header[5] = {static_cast<char>(kind), static_cast<char>(n), static_cast<char>(n >> 8),
                          static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
  if (mvplat::WriteAll(fd, header, sizeof header) && mvplat::WriteAll(fd, body, size)) return true;
  g_stop.store(true);  // nobody reads the report any more: the crawl is cut short
  return false;
}

// The crawl's console: every line goes to the report; a crawl never clears the panel.
class ReportConsole : public ConsoleSink {
 public:
  explicit ReportConsole(int fd) : fd_(fd) {}
  // A line longer than one message may carry is cut to the limit, not split over several.
  void Print(const char* text) override {
    const size_t size = std::strlen(text);
    (void)Send(fd_, MvCrawlMessage::kLine, text, size < kMostCrawlMessageBytes ? size : kMostCrawlMessageBytes);
  }
  void Clear() override {}

 private:
  int fd_;
};

}  // namespace

// The order of the arguments is free, since the parser collects them in a map. A value may itself
// contain '=', as the parser splits at the first one.
std::vector<std::string> CrawlOrderArguments(const MvCrawlOrder& order) {
  const MvWalkLimits& l = order.limits;
  return {
      "--address=" + order.address,
      "--name=" + order.machineName,
      "--data=" + order.dataDirectory,
      "--scan=" + std::to_string(static_cast<int>(order.scanFlag)),
      "--online=" + std::to_string(order.online),
      "--max-records=" + std::to_string(l.maxRecords),
      "--max-seconds=" + std::to_string(l.maxSeconds),
      "--max-depth=" + std::to_string(l.maxDepth),
      "--ftp-max-listing-bytes=" + std::to_string(l.ftpMaxListingBytes),
      "--queue-in-memory=" + std::to_string(l.dirQueueInMemory),
      "--smb-min=" + std::string(order.protocols.smbMinProtocol),
      "--smb-max=" + std::string(order.protocols.smbMaxProtocol),
      "--ftp-mode=" + std::string(FtpModeName(order.protocols.ftpMode)),
      "--smb-port=" + std::to_string(order.smbPort),
      "--smb-timeout-ms=" + std::to_string(order.smbTimeoutMs),
      "--parent=" + std::to_string(order.parent),
  };
}

// Expects argv to start at the first order argument, as a program name would be refused for
// lacking "--". The result is built in a local order and moved out at the end, so a failure leaves
// *order untouched and a reason in *error.
bool ParseCrawlOrder(int argc, const char* const* argv, MvCrawlOrder* order, std::string* error) {
  std::map<std::string, std::string> values;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    if (arg.rfind("--", 0) != 0 || equals == std::string::npos) {
      *error = "not an order argument: " + arg;
      return false;
    }
    // A key given twice keeps its last value.
    values[arg.substr(2, equals - 2)] = arg.substr(equals + 1);
  }
  const char* const keys[] = {"address",   "name",      "data",     "scan",       "online",
                              "max-records", "max-seconds", "max-depth", "ftp-max-listing-bytes",
                              "queue-in-memory", "smb-min", "smb-max",  "ftp-mode",   "smb-port",
                              "smb-timeout-ms", "parent"};
  for (const char* key : keys) {
    if (values.count(key) == 0) {
      *error = std::string("missing --") + key;
      return false;
    }
  }
  // The required keys are known to be present by now, so a larger map can only mean a key outside
  // the list.
  if (values.size() != sizeof keys / sizeof keys[0]) {
    *error = "unknown argument";
    return false;
  }
  MvCrawlOrder o;
  o.address = values["address"];
  o.machineName = values["name"];
  o.dataDirectory = values["data"];
  uint64_t scan = 0, online = 0, records = 0, seconds = 0, depth = 0, listing = 0, queue = 0, port = 0, timeout = 0,
           parent = 0;
  const std::string onlineText = values["online"];
  // -1 is compared as text because ParseNumber takes no sign; otherwise only 0 and 1 pass.
  const bool onlineOk = onlineText == "-1" || ParseNumber(onlineText, 1, &online);
  if (!ParseNumber(values["scan"], 2, &scan) || !onlineOk || !ParseNumber(values["max-records"], UINT32_MAX, &records) ||
      !ParseNumber(values["max-seconds"], UINT32_MAX, &seconds) || !ParseNumber(values["max-depth"], 1 << 20, &depth) ||
      !ParseNumber(values["ftp-max-listing-bytes"], UINT64_MAX, &listing) ||
      !ParseNumber(values["queue-in-memory"], kDefaultDirQueueInMemory, &queue) ||
      !ParseNumber(values["smb-port"], 65535, &port) || !ParseNumber(values["smb-timeout-ms"], 3600000, &timeout) ||
      !ParseNumber(values["parent"], 4194304, &parent)) {
    *error = "a number out of range";
    return false;
  }
  // A scan flag of 0 is in range as a number but orders no crawl. The name must be at least one
  // byte shorter than its field.
  if (scan == 0 || o.machineName.empty() || o.machineName.size() >= kMachineNameFieldSize || o.address.empty()) {
    *error = "no machine to crawl";
    return false;
  }
  // The limits checked above make these narrowing casts lossless: a port is at most 65535 and a
  // timeout at most 3600000.
  o.scanFlag = static_cast<MvScanFlag>(scan);
  o.online = onlineText == "-1" ? -1 : static_cast<int>(online);
  o.limits.maxRecords = static_cast<uint32_t>(records);
  o.limits.maxSeconds = static_cast<uint32_t>(seconds);
  o.limits.maxDepth = static_cast<int>(depth);
  o.limits.ftpMaxListingBytes = listing;
  o.limits.dirQueueInMemory = static_cast<size_t>(queue);
  o.smbPort = static_cast<uint16_t>(port);
  o.smbTimeoutMs = static_cast<int>(timeout);
  o.parent = static_cast<pid_t>(parent);
  const std::string smbMin = values["smb-min"], smbMax = values["smb-max"];
  // An empty SMB bound is not parsed, so the field keeps the value a fresh MvCrawlOrder has.
  if ((!smbMin.empty() && !ParseSmbProtocol(smbMin.c_str(), o.protocols.smbMinProtocol)) ||
      (!smbMax.empty() && !ParseSmbProtocol(smbMax.c_str(), o.protocols.smbMaxProtocol)) ||
      !ParseFtpMode(values["ftp-mode"].c_str(), &o.protocols.ftpMode)) {
    *error = "an unknown protocol";
    return false;
  }
  *order = std::move(o);
  return true;
}

// Accepts pieces of any size, with no regard to message borders. used_ is the offset of the first
// unread byte; once everything has been read the buffer starts over without moving any bytes.
void MvCrawlReportReader::Take(const char* data, size_t size) {
  if (used_ > 0 && used_ == bytes_.size()) {
    bytes_.clear();
    used_ = 0;
  }
  bytes_.append(data, size);
}

// Call it until it returns false after each Take. False means either that the next message is
// still incomplete, in which case nothing is consumed, or that the report is broken, after which
// no further message is decoded.
bool MvCrawlReportReader::Next(MvCrawlMessage* kind, std::string* body) {
  if (broken_ || bytes_.size() - used_ < 5) return false;
  // Read as unsigned, because a plain char of 128 or more may be negative and would spoil the
  // length when widened.
  const auto* h = reinterpret_cast<const unsigned char*>(bytes_.data() + used_);
  const char k = static_cast<char>(h[0]);
  const size_t size = static_cast<size_t>(h[1]) | static_cast<size_t>(h[2]) << 8 | static_cast<size_t>(h[3]) << 16 |
                      static_cast<size_t>(h[4]) << 24;
  const bool known = k == static_cast<char>(MvCrawlMessage::kLine) || k == static_cast<char>(MvCrawlMessage::kRunStarted) ||
                     k == static_cast<char>(MvCrawlMessage::kResult);
  // Checked before waiting for the body, so a senseless length ends the report at once and does
  // not make the buffer grow towards it.
  if (!known || size > kMostCrawlMessageBytes) {
    broken_ = true;
    return false;
  }
  // With a length of 2 the message takes 5 + 2 = 7 bytes; if only 6 are there, the header stays
  // unread and is decoded again next time.
  if (bytes_.size() - used_ - 5 < size) return false;
  *kind = static_cast<MvCrawlMessage>(k);
  body->assign(bytes_, used_ + 5, size);
  used_ += 5 + size;
  if (used_ > 65536) {  // what was read is dropped now and then, not at every message
    bytes_.erase(0, used_);
    used_ = 0;
  }
  return true;
}

// Returns 0 when the result message was written, whatever the crawl found, and 1 when the parent
// had changed or that write failed. Signals are set up before the crawl so that a stop during it
// only raises g_stop.
int RunCrawlChild(const MvCrawlOrder& order, int channelFd) {
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  // System calls that support it resume after a stop signal, so the crawl learns of the stop by
  // polling stopRequested.
  stop.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGHUP, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a console gone shows as a failed write
  // Ends with the console, at once (also inside a wait for a server): the kernel kills it when the
  // console's thread that started it goes, and a console that went before this line was reached has
  // left another parent behind. What it leaves in temp/index the console's next start recovers.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // This must follow prctl: tested earlier, a parent dying between the two calls would go
  // unnoticed. A parent of 0 skips the test.
  if (order.parent != 0 && getppid() != order.parent) return 1;

  // Set before CrawlMachine runs, as the port and timeout are not among its arguments.
  ShareIndexSettings().smbPort = order.smbPort;
  ShareIndexSettings().smbTimeoutMs = order.smbTimeoutMs;
  MvWalkLimits limits = order.limits;
  limits.stopRequested = [] { return g_stop.load(); };
  ReportConsole console(channelFd);
  const int online = order.online;
  // Repeats the answer given in the order for whatever address is asked: 1 is true, 0 false. For
  // -1 an empty test is passed in its place.
  const MvOnlineTest answered = [online](const char*) { return online == 1; };
  const MvRunStarted runStarted = [channelFd](int32_t) { (void)Send(channelFd, MvCrawlMessage::kRunStarted, "", 0); };
  const MvCrawlResult result =
      CrawlMachine(console, order.address.c_str(), order.machineName.c_str(), order.scanFlag,
                   order.dataDirectory.c_str(), online < 0 ? MvOnlineTest(nullptr) : answered, limits,
                   order.protocols, runStarted);
  // One byte per field, so the body is always 2 bytes long.
  const char body[2] = {static_cast<char>(result.indexed), static_cast<char>(result.reached)};
  return Send(channelFd, MvCrawlMessage::kResult, body, sizeof body) ? 0 : 1;
}
