#include "apps/mvcrawlapart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/child_process.h"
#include "platform/file_handle.h"
#include "platform/shutdown_wait.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 20;
// Past its SMB time limit, how long a stopped helper may take to end before it is killed.
constexpr int kStopGraceMs = 5000;
// Past its walking time, how long a helper may go on before it is stopped.
constexpr int kPastWalkingTimeMs = 60000;

void PrintFailure(ConsoleSink& lines, const char* what, const char* why) {
  char line[512];
  std::snprintf(line, sizeof line, "  &R&The crawl %s (%s), the previous index files are kept\n", what, why);
  lines.Print(line);
}

// Waits for the helper to end (it has closed its report, or was killed), killing one that is still
// there after graceMs, and tells how it ended.
std::string Reap(pid_t pid, int graceMs) {
  int status = 0;
  const auto killAt = Clock::now() + std::chrono::milliseconds(graceMs);
  bool killed = false;
  for (;;) {
    const pid_t done = waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return "not waited for";
    if (!killed && Clock::now() >= killAt) {
      kill(pid, SIGKILL);
      killed = true;
      continue;
    }
    if (done == 0) poll(nullptr, 0, kPollMs);
  }
  if (WIFSIGNALED(status)) return std::string("ended by signal ") + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

std::string& CrawlHelperPathForTests() {
  static std::string path;
  return path;
}

std::string CrawlHelperPath() {
  if (!CrawlHelperPathForTests().empty()) return CrawlHelperPathForTests();
  return mvplat::OwnExecutableFolder() + "/" + kCrawlHelperName;
}

MvCrawlResult CrawlMachineApart(ConsoleSink& lines, const MvCrawlOrder& order,
                                const std::function<bool()>& stopRequested, const std::function<void()>& runStarted) {
  const MvCrawlResult unknown{.indexed = true, .reached = false};
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    PrintFailure(lines, "helper cannot be started", std::strerror(errno));
    return unknown;
  }
  const mvplat::UniqueFd report(ends[0]);
  mvplat::UniqueFd childEnd(ends[1]);
  MvCrawlOrder withParent = order;
  withParent.parent = getpid();
  std::vector<std::string> args = CrawlOrderArguments(withParent);
  args.insert(args.begin(), kCrawlHelperName);
  const std::string program = CrawlHelperPath();
  const pid_t pid = mvplat::SpawnHelper(program, args, childEnd.Get());
  if (pid < 0) {
    PrintFailure(lines, ("helper " + program + " cannot be started").c_str(), std::strerror(errno));
    return unknown;
  }
  childEnd.Reset();  // the report ends when the helper's end is closed

  const auto started = Clock::now();
  const auto walkEnd = started + std::chrono::seconds(order.limits.maxSeconds) + std::chrono::milliseconds(kPastWalkingTimeMs);
  Clock::time_point killAt = Clock::time_point::max();
  bool stopSent = false;
  bool killed = false;
  bool haveResult = false;
  MvCrawlResult result = unknown;
  MvCrawlReportReader reader;
  MvCrawlMessage kind{};
  std::string body;
  for (bool open = true; open;) {
    pollfd p{report.Get(), POLLIN, 0};
    const int ready = poll(&p, 1, kPollMs);
    if (ready > 0) {
      char chunk[65536];
      const ssize_t n = read(report.Get(), chunk, sizeof chunk);
      if (n > 0) reader.Take(chunk, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
    }
    while (reader.Next(&kind, &body)) {
      if (kind == MvCrawlMessage::kLine) {
        lines.Print(body.c_str());
      } else if (kind == MvCrawlMessage::kRunStarted) {
        if (runStarted) runStarted();
      } else if (body.size() == 2) {
        result.indexed = body[0] != 0;
        result.reached = body[1] != 0;
        haveResult = true;
      }
    }
    const auto now = Clock::now();
    if (!killed && (reader.Broken() || now >= killAt)) {
      kill(pid, SIGKILL);  // its own child, not yet waited for: the pid is still its own
      killed = true;
    }
    const bool stopping = (stopRequested && stopRequested()) || mvplat::ShutdownInProgress() || now >= walkEnd;
    if (!stopSent && stopping) {
      kill(pid, SIGTERM);
      stopSent = true;
      killAt = now + std::chrono::milliseconds(order.smbTimeoutMs + kStopGraceMs);
    }
    if (killed) break;  // whatever is still in the pipe is no longer believed
  }
  const std::string ended = Reap(pid, order.smbTimeoutMs + kStopGraceMs);
  if (killed) {
    PrintFailure(lines, reader.Broken() ? "helper's report broke off" : "helper did not stop and was killed",
                 ended.c_str());
    return unknown;
  }
  if (!haveResult) {
    PrintFailure(lines, "helper ended without its result", ended.c_str());
    return unknown;
  }
  result.startedAt = 0;  // the caller's start time is the run's
  return result;
}
