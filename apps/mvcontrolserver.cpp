/*
 * Serves local clients one after another on a listening Unix socket and turns each request line
 * into a call on the host. Open claims the socket file and notes its inode; once the descriptor is
 * readable, ServeReady accepts the waiting connections and takes each through the peer check,
 * ReadRequest, MvControlReply and WriteReply. Waits on a client go through WaitUntil with one
 * deadline shared by reading and writing. Close gives up the descriptor, and the file only while
 * its inode still matches.
 */
#include "apps/mvcontrolserver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "apps/mvconsolestatus.h"
#include "apps/mvscancontrol.h"
#include "apps/mvservicehost.h"
#include "platform/file_handle.h"

namespace {

// One budget for the whole exchange: a client that takes 450 ms to send its line leaves at most 50
// ms for its reply.
constexpr int kClientTimeLimitMs = 500;

sockaddr_un SocketAddress() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The strict comparison keeps room for the ending zero, which the zeroed structure supplies.
  static_assert(std::string_view(kControlSocketFile).size() < sizeof address.sun_path);
  std::strncpy(address.sun_path, kControlSocketFile, sizeof address.sun_path - 1);
  return address;
}

// True when a console answers on the socket file.
bool SomeoneListens() {
  // A failure of any kind counts as nobody listening. The probe closes without sending a byte, so
  // a console at the other end reads an empty request and sends no reply.
  const mvplat::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.IsOpen()) return false;
  const sockaddr_un address = SocketAddress();
  return ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Waits until fd is ready for events or the deadline passes.
bool WaitUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew each round, so a wait interrupted by a signal does not start the time limit
    // over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // A hang-up or socket error also counts as ready; the recv or send that follows reports it.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Reads one request line within the time limit; false for a silent, closed or overlong request.
bool ReadRequest(int client, std::string& request, std::chrono::steady_clock::time_point deadline) {
  // The extra byte tells a full line from an overlong one: 64 characters and a line break just
  // fill the buffer, while 65 bytes without a break are refused.
  char buffer[kControlRequestMax + 1];
  size_t used = 0;
  while (used < sizeof buffer) {
    if (!WaitUntil(client, POLLIN, deadline)) return false;
    const ssize_t got = ::recv(client, buffer + used, sizeof buffer - used, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
    if (std::memchr(buffer, '\n', used) != nullptr) break;
  }
  const char* end = static_cast<const char*>(std::memchr(buffer, '\n', used));
  if (end == nullptr) {
    // A request may also end with the connection's end, without a line break.
    if (used == 0 || used > kControlRequestMax) return false;
    end = buffer + used;
  }
  request.assign(buffer, static_cast<size_t>(end - buffer));
  // Lets "status\r\n" match "status". An empty line still counts as a request and gets the
  // unknown-request reply.
  if (!request.empty() && request.back() == '\r') request.pop_back();
  return true;
}

void WriteReply(int client, const std::string& reply, std::chrono::steady_clock::time_point deadline) {
  size_t sent = 0;
  while (sent < reply.size()) {
    if (!WaitUntil(client, POLLOUT, deadline)) return;
    // Without MSG_NOSIGNAL, a client that has already hung up would raise SIGPIPE, which by
    // default ends the process.
    const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

bool PeerIsTrusted(int client) {
  // The kernel recorded these credentials when the connection was made; the client does not send
  // them. If they cannot be had, the client is refused.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::geteuid() || peer.uid == 0;
}

}  // namespace

// Requests must match exactly: "Status" or "status " falls through to the error.
std::string MvControlReply(MvServiceHost& host, std::string_view request) {
  if (request == "status") return "ok\n" + MvConsoleStatusText(host);
  if (request == "status json") return "ok\n" + MvConsoleStatusJson(host);
  if (request == "maintain") {
    if (!host.IsStarted()) return "error: the console has not started\n";
    return MvStartMaintenance(host) ? "ok\nmaintenance started\n" : "ok\nmaintenance already running\n";
  }
  if (request == "enable" || request == "disable") {
    const bool enable = request == "enable";
    if (!MvSetSearching(host, enable)) return "error: the control block is not mapped\n";
    return enable ? "ok\nsearching enabled\n" : "ok\nsearching disabled\n";
  }
  return "error: unknown request (status, status json, maintain, enable or disable)\n";
}

MvControlServer::~MvControlServer() { Close(); }

bool MvControlServer::Open(std::string* error) {
  Close();
  struct stat st{};
  // lstat looks at the name itself, so a symbolic link is refused even when it leads to a socket.
  if (::lstat(kControlSocketFile, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = std::string(kControlSocketFile) + " exists and is not a socket";
      return false;
    }
    if (SomeoneListens()) {
      *error = std::string("another console answers on ") + kControlSocketFile;
      return false;
    }
    ::unlink(kControlSocketFile);
  }
  // Non-blocking, so that accept4 in ServeReady returns once no client is left instead of holding
  // the controlling thread.
  mvplat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.IsOpen()) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Bound and listening under a name of its own first, then renamed into place: a client that
  // finds the socket file can connect at once.
  const std::string pending = std::string(kControlSocketFile) + "." + std::to_string(::getpid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (pending.size() >= sizeof address.sun_path) {
    *error = "the socket's path is too long";
    return false;
  }
  std::memcpy(address.sun_path, pending.c_str(), pending.size() + 1);
  ::unlink(pending.c_str());
  // The order matters: the mode is set before listen, so no client can connect while the file
  // still has its default permissions. The chain stops at the first failure, which leaves that
  // step's errno for the message.
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::chmod(pending.c_str(), 0600) != 0 ||
      ::listen(fd.Get(), 8) != 0 || ::rename(pending.c_str(), kControlSocketFile) != 0 || ::stat(kControlSocketFile, &st) != 0) {
    *error = std::string(kControlSocketFile) + ": " + std::strerror(errno);
    ::unlink(pending.c_str());
    return false;
  }
  // Taken over only after every step has succeeded; an earlier return closes the descriptor and
  // leaves the server not open.
  fd_ = std::move(fd);
  inode_ = st.st_ino;
  return true;
}

void MvControlServer::Close() {
  if (!fd_.IsOpen()) return;
  fd_.Reset();
  // Only the socket file this server made goes; a later console's is left alone.
  struct stat st{};
  if (::lstat(kControlSocketFile, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_) ::unlink(kControlSocketFile);
}

void MvControlServer::ServeReady(MvServiceHost& host) {
  if (!fd_.IsOpen()) return;
  for (;;) {
    // The accepted socket does not inherit the listener's flags on Linux, so they are given again.
    // owner closes the connection at the end of each round.
    const mvplat::UniqueFd owner(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    const int client = owner.Get();
    if (!owner.IsOpen()) {
      if (errno == EINTR) continue;
      return;  // none waiting (EAGAIN) or a transient failure: the next wake-up tries again
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientTimeLimitMs);
    std::string request;
    if (!PeerIsTrusted(client)) WriteReply(client, "error: permission denied\n", deadline);
    else if (ReadRequest(client, request, deadline)) WriteReply(client, MvControlReply(host, request), deadline);
  }
}
