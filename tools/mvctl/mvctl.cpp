// mvctl: asks a running console (window or headless) for its status, a maintenance run, or
// searching on or off, through the control socket in its data directory.
//
//   mvctl [-d DIR] status [--json]
//   mvctl [-d DIR] maintain [--wait] [--timeout SECONDS]
//   mvctl [-d DIR] enable | disable
//
// Exit status: 0 done; 1 bad use; 2 no console answers, the console refused, or (with --wait) the
// run failed or did not end in time; 3 the run succeeded but searching stays disabled.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/mvcontrolserver.h"
#include "platform/file_handle.h"
#include "tools/common/mvtoolcli.h"

namespace {

constexpr const char* kTool = "mvctl";
constexpr int kExitOk = mvtool::kExitOk;
constexpr int kExitFailure = mvtool::kExitFailure;
// Limits one whole exchange's wait for the reply, not each read.
constexpr int kReplyTimeLimitMs = 5000;

const char kUsage[] =
    "Usage: mvctl [-d DIR] status [--json] | maintain [--wait] [--timeout SECONDS] | enable | disable\n"
    "Talks to the console running in the data directory DIR (default: the working directory) through\n"
    "its control socket data/mvconsole.sock.\n"
    "\n"
    "  status     every service's state, searching on or off, the last maintenance run (start, end,\n"
    "             result, machines and files compiled), the maintenance schedule, the machines being\n"
    "             indexed now, the machines of the map per state and the map's records that are passed\n"
    "             over; with --json as one object\n"
    "  maintain   starts a maintenance run (as \"Perform Maintenance\" does); with --wait, waits until\n"
    "             it has ended (at most --timeout seconds, default 900) and tells its result: a failed\n"
    "             run's lines go to stderr and the exit status is 2\n"
    "  enable     turns searching on; the scanners start within a second\n"
    "  disable    turns searching off; running scanners go on until stopped\n"
    "\n"
    "  -d DIR         the data directory (default: the working directory)\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version\n"
    "\n"
    "With --wait, 3 means that the run succeeded but searching stays disabled.\n";

// With reached false, error tells why no answer came; with reached true and ok false, it holds the
// console's own words. Report words its message by that difference.
struct Reply {
  bool reached = false;  // a console answered
  bool ok = false;
  std::string body;      // the lines after the first
  std::string error;     // why not
};

// Makes one connection per request: sends a line, closes the sending side, reads until the console
// closes, then splits the text into a verdict line and a body. The socket path is relative, so
// main must have changed into the data directory first.
Reply Ask(const std::string& request) {
  Reply reply;
  const mvplat::UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = connection.Get();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure was zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(address.sun_path, kControlSocketFile, sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    reply.error = std::strerror(errno);
    return reply;
  }
  const std::string line = request + "\n";
  // MSG_NOSIGNAL turns a console that has hung up into an error return; otherwise SIGPIPE would
  // end mvctl without a message. A partly sent line counts as a failure as well.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    reply.error = std::strerror(errno);
    return reply;
  }
  ::shutdown(fd, SHUT_WR);
  std::string text;
  // The deadline is fixed before the loop, so a reply that trickles in cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeLimitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // When no time is left, poll is not called and the result counts as a timeout. A negative
    // timeout would make poll wait without end.
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      reply.error = "the console did not answer in time";
      return reply;
    }
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // A closed connection and a receive error both end the reading, and whatever has arrived is
    // then judged as the reply.
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() > (1u << 16)) break;  // no reply is this long
  }
  // "ok\nsearching: enabled\n" gives the verdict "ok" and the body "searching: enabled\n". Without
  // a line break the whole text is the verdict and the body is empty.
  const size_t end = text.find('\n');
  const std::string first = text.substr(0, end);
  reply.reached = !text.empty();
  reply.ok = first == "ok";
  reply.body = end == std::string::npos ? "" : text.substr(end + 1);
  // "error: busy" is passed on as "busy"; a first line in another form is passed on unchanged.
  if (!reply.reached) reply.error = "the console closed the connection without an answer";
  else if (!reply.ok) reply.error = first.rfind("error: ", 0) == 0 ? first.substr(7) : first;
  return reply;
}

// The value of "key: value" in a status reply.
std::string StatusField(const std::string& body, std::string_view key) {
  // The colon belongs to the prefix, so asking for "last maintenance" does not stop at the line
  // "last maintenance failure: ...". A missing key and an empty value both give "".
  const std::string prefix = std::string(key) + ": ";
  size_t at = 0;
  while (at < body.size()) {
    const size_t end = body.find('\n', at);
    const std::string line = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

// Turns a reply into output and an exit status. Only a successful body goes to stdout, so a script
// that reads it gets no error text mixed in.
int Report(const Reply& reply, const std::string& directory) {
  if (!reply.reached) {
    std::fprintf(stderr, "mvctl: no console answers in %s (%s/%s: %s)\n", directory.c_str(), directory.c_str(),
                 kControlSocketFile, reply.error.c_str());
    return kExitFailure;
  }
  if (!reply.ok) {
    std::fprintf(stderr, "mvctl: the console refused: %s\n", reply.error.c_str());
    return kExitFailure;
  }
  std::fputs(reply.body.c_str(), stdout);
  return kExitOk;
}

// A missing or malformed count reads as 0, the same as a console that has run no maintenance yet.
uint64_t RunCount(const std::string& body) {
  const auto number = mvtool::ParseNumber(StatusField(body, "maintenance runs"), 0, INT64_MAX);
  return number ? static_cast<uint64_t>(*number) : 0;
}

// Waits until the console is idle with a run numbered at least `run`, then tells its result.
int WaitForMaintenance(const std::string& directory, uint64_t run, int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    // Each round is a new connection. If the console goes away or refuses during the wait, the
    // wait ends with that error instead of trying until the deadline.
    const Reply status = Ask("status");
    if (!status.reached || !status.ok) return Report(status, directory);
    // Idle alone is not enough: right after the request the console may still report idle along
    // with the previous run's result. The count shows that the awaited run is included.
    if (StatusField(status.body, "maintenance") == "idle" && RunCount(status.body) >= run) {
      const std::string result = StatusField(status.body, "last maintenance");
      // Any result other than "succeeded" is a failure; the result itself is printed when the
      // console gives no failure text.
      if (result != "succeeded") {
        const std::string failure = StatusField(status.body, "last maintenance failure");
        std::fprintf(stderr, "mvctl: the maintenance run failed: %s\n", failure.empty() ? result.c_str() : failure.c_str());
        return kExitFailure;
      }
      const bool searching = StatusField(status.body, "searching") == "enabled";
      std::printf("maintenance finished (%s), searching %s\n", StatusField(status.body, "last maintenance compiled").c_str(),
                  searching ? "enabled" : "stays disabled");
      // The run succeeded either way, but a script can tell from the status whether searching is
      // available again.
      return searching ? kExitOk : mvtool::kExitSearchDisabled;
    }
    // Checked after the status was judged, so a run that has just ended is still reported with its
    // result. The wait can exceed the timeout by the pause and one slow reply.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "mvctl: the maintenance run is still going after %d seconds\n", timeoutSeconds);
      return kExitFailure;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

// The whole command line is checked before the directory or the socket is touched, so bad use
// gives status 1 whether or not a console is running.
int main(int argc, char** argv) {
  const mvtool::ToolArgs args(argc, argv, {"-d", "--timeout"}, {"--wait", "--json"});
  if (const auto answered = mvtool::AnswerHelpOrVersion(args, kTool, kUsage)) return *answered;
  const std::vector<std::string>& words = args.Positional();
  if (words.empty()) return mvtool::UsageError(kTool, "no request given (status, maintain, enable or disable)");
  const std::string& command = words[0];
  // With several words the second one is named: "status now" complains about 'now'.
  if (words.size() > 1 || (command != "status" && command != "maintain" && command != "enable" && command != "disable"))
    return mvtool::UsageError(kTool, "unknown request '" + (words.size() > 1 ? words[1] : command) + "'");
  const bool wait = args.Has("--wait");
  if ((wait || args.Has("--timeout")) && command != "maintain")
    return mvtool::UsageError(kTool, "--wait and --timeout go with maintain only");
  if (args.Has("--json") && command != "status") return mvtool::UsageError(kTool, "--json goes with status only");
  int timeoutSeconds = 900;
  if (const auto value = args.Value("--timeout")) {
    // The upper bound is one day in seconds, which also makes the cast to int lossless.
    const auto number = mvtool::ParseNumber(*value, 1, 86400);
    if (!number) return mvtool::UsageError(kTool, "--timeout needs a number of seconds from 1 to 86400");
    timeoutSeconds = static_cast<int>(*number);
  }
  const std::string directory = mvtool::DataDirectory(args, kTool);
  // DataDirectory has already printed the reason.
  if (directory.empty()) return kExitFailure;
  // The socket's path is relative to the data directory, which keeps it short whatever the directory.
  if (::chdir(directory.c_str()) != 0) {
    std::fprintf(stderr, "mvctl: cannot use the data directory %s: %s\n", directory.c_str(), std::strerror(errno));
    return kExitFailure;
  }
  // JSON is made by the console: the option only changes the request, and the body is printed as
  // it comes.
  if (command == "status") return Report(Ask(args.Has("--json") ? "status json" : "status"), directory);
  // Without --wait, success means that the console accepted the request, not that the run has
  // ended.
  if (!wait) return Report(Ask(command), directory);

  // The run to wait for: the one this request starts, or the one already going.
  const Reply before = Ask("status");
  if (!before.reached || !before.ok) return Report(before, directory);
  // Sent only after the count was read: a short run could otherwise be counted already, and the
  // wait would be for one more that nobody started.
  const Reply reply = Ask(command);
  if (!reply.reached || !reply.ok) return Report(reply, directory);
  std::fputs(reply.body.c_str(), stdout);
  // Only this text in the reply tells a run started now from one already going.
  const bool started = reply.body.find("maintenance started") != std::string::npos;
  const uint64_t previous = RunCount(before.body);
  // With 4 runs counted before, a run started now is awaited as number 5, while for one already
  // going the count may stay at 4 and idle decides. The minimum of 1 keeps a count of 0 from being
  // met before any run is counted.
  return WaitForMaintenance(directory, started ? previous + 1 : std::max<uint64_t>(previous, 1), timeoutSeconds);
}
