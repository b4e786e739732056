// mvctl: asks a running console (window or headless) for its status, a maintenance run, or
// searching on or off, through the control socket in its data directory.
//
//   mvctl [-d DIR] status
//   mvctl [-d DIR] maintain [--wait] [--timeout SECONDS]
//   mvctl [-d DIR] enable | disable
//
// Exit status: 0 done; 1 bad use; 2 no console answers in the data directory; 3 the console
// refused the request, or (with --wait) the run ended with searching still disabled or did not end
// in time.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

constexpr int kExitOk = mvtool::kExitOk;
constexpr int kExitNoConsole = 2;  // as a data file that cannot be read
constexpr int kExitRefused = 3;
constexpr int kReplyTimeLimitMs = 5000;

const char kUsage[] =
    "Usage: mvctl [-d DIR] status | maintain [--wait] [--timeout SECONDS] | enable | disable\n"
    "Talks to the console running in the data directory DIR (default: the working directory) through\n"
    "its control socket data/mvconsole.sock.\n"
    "\n"
    "  status     searching on or off, each service's state, the record counts\n"
    "  maintain   starts a maintenance run (as \"Perform Maintenance\" does); with --wait, waits until\n"
    "             it has ended (at most --timeout seconds, default 900) and tells whether searching is on\n"
    "  enable     turns searching on; the scanners start within a second\n"
    "  disable    turns searching off; running scanners go on until stopped\n"
    "\n"
    "Exit status: 0 done, 1 bad use, 2 no console answers in DIR, 3 the request was refused or the\n"
    "maintenance run did not end with searching enabled.\n";

struct Reply {
  bool reached = false;  // a console answered
  bool ok = false;
  std::string body;      // the lines after the first
  std::string error;     // why not
};

Reply Ask(const std::string& request) {
  Reply reply;
  const mvplat::UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = connection.Get();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kControlSocketFile, sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    reply.error = std::strerror(errno);
    return reply;
  }
  const std::string line = request + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    reply.error = std::strerror(errno);
    return reply;
  }
  ::shutdown(fd, SHUT_WR);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeLimitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      reply.error = "the console did not answer in time";
      return reply;
    }
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() > (1u << 16)) break;  // no reply is this long
  }
  const size_t end = text.find('\n');
  const std::string first = text.substr(0, end);
  reply.reached = !text.empty();
  reply.ok = first == "ok";
  reply.body = end == std::string::npos ? "" : text.substr(end + 1);
  if (!reply.reached) reply.error = "the console closed the connection without an answer";
  else if (!reply.ok) reply.error = first.rfind("error: ", 0) == 0 ? first.substr(7) : first;
  return reply;
}

// The value of "key: value" in a status reply.
std::string StatusField(const std::string& body, std::string_view key) {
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

int Report(const Reply& reply, const std::string& directory) {
  if (!reply.reached) {
    std::fprintf(stderr, "mvctl: no console answers in %s (%s/%s: %s)\n", directory.c_str(), directory.c_str(),
                 kControlSocketFile, reply.error.c_str());
    return kExitNoConsole;
  }
  if (!reply.ok) {
    std::fprintf(stderr, "mvctl: the console refused: %s\n", reply.error.c_str());
    return kExitRefused;
  }
  std::fputs(reply.body.c_str(), stdout);
  return kExitOk;
}

int WaitForMaintenance(const std::string& directory, int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    const Reply status = Ask("status");
    if (!status.reached || !status.ok) return Report(status, directory);
    if (StatusField(status.body, "maintenance") == "idle") {
      const bool searching = StatusField(status.body, "searching") == "enabled";
      std::printf("maintenance finished, searching %s\n", searching ? "enabled" : "stays disabled");
      return searching ? kExitOk : kExitRefused;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "mvctl: the maintenance run is still going after %d seconds\n", timeoutSeconds);
      return kExitRefused;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const mvtool::ToolArgs args(argc, argv, {"-d", "--timeout"}, {"--wait"});
  if (!args.Ok()) return mvtool::UsageError("mvctl", args.Error());
  if (args.HelpWanted()) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  const std::vector<std::string>& words = args.Positional();
  if (words.empty()) return mvtool::UsageError("mvctl", "no request given (status, maintain, enable or disable)");
  const std::string& command = words[0];
  if (words.size() > 1 || (command != "status" && command != "maintain" && command != "enable" && command != "disable"))
    return mvtool::UsageError("mvctl", "unknown request '" + (words.size() > 1 ? words[1] : command) + "'");
  const bool wait = args.Has("--wait");
  if ((wait || args.Has("--timeout")) && command != "maintain")
    return mvtool::UsageError("mvctl", "--wait and --timeout go with maintain only");
  int timeoutSeconds = 900;
  if (const auto value = args.Value("--timeout")) {
    const auto number = mvtool::ParseNumber(*value, 1, 86400);
    if (!number) return mvtool::UsageError("mvctl", "--timeout needs a number of seconds from 1 to 86400");
    timeoutSeconds = static_cast<int>(*number);
  }
  const std::string directory = mvtool::DataDirectory(args, "mvctl");
  if (directory.empty()) return kExitNoConsole;
  // The socket's path is relative to the data directory, which keeps it short whatever the directory.
  if (::chdir(directory.c_str()) != 0) {
    std::fprintf(stderr, "mvctl: cannot use the data directory %s: %s\n", directory.c_str(), std::strerror(errno));
    return kExitNoConsole;
  }
  const Reply reply = Ask(command);
  const int status = Report(reply, directory);
  if (status != kExitOk || !wait) return status;
  return WaitForMaintenance(directory, timeoutSeconds);
}
