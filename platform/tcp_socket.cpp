/*
 * Wraps IPv4 TCP sockets and name lookups in calls that report failure by return value.
 * Connecting, accepting, receiving and sending first wait in WaitFor, which goes through
 * WaitForSocket, so a shut-down or the thread's stop check looks like a timeout to them.
 * Descriptors are plain ints that the caller owns and closes. The one shared state is the receive
 * observer, which is atomic because sockets may be used on several threads.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/shutdown_wait.h"

namespace mvplat {
namespace {

std::atomic<ReceiveObserver> g_observer{nullptr};

sockaddr_in ToSockaddr(const Ipv4Endpoint& e) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  // The address is copied unswapped, so Ipv4Endpoint holds it in network byte order, while its
  // port is in host order and needs htons.
  a.sin_addr.s_addr = e.address;
  a.sin_port = htons(e.port);
  return a;
}

Ipv4Endpoint FromSockaddr(const sockaddr_in& a) {
  Ipv4Endpoint e;
  e.address = a.sin_addr.s_addr;
  e.port = ntohs(a.sin_port);
  return e;
}

// 1 when the socket is ready for events, 0 when the wait ran out, -1 on error.
int WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  const int r = WaitForSocket(&p, 1, timeoutMs);  // retries EINTR itself
  // An error or hang-up on the socket also counts as ready; the call that follows the wait then
  // reports it.
  return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

bool SetIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Shared by ReceiveSome and PeekSome. Returns the byte count, 0 when the peer has closed its side,
// kSocketTimedOut or -1.
long Receive(int fd, void* buffer, size_t size, int timeoutMs, int flags) {
  long result;
  const int ready = WaitFor(fd, POLLIN, timeoutMs);
  if (ready <= 0) {
    result = ready == 0 ? kSocketTimedOut : -1;
  } else {
    do {
      // MSG_DONTWAIT keeps the time limit: if the data is gone again after the wait, recv fails
      // with EAGAIN instead of blocking.
      result = recv(fd, buffer, size, flags | MSG_DONTWAIT);
    } while (result < 0 && errno == EINTR);
  }
  // Runs on the receiving thread after timeouts and failures too, with the result the caller will
  // get.
  if (ReceiveObserver observer = g_observer.load()) observer(fd, size, result, (flags & MSG_PEEK) != 0);
  return result;
}

}  // namespace

int CreateTcpSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }

bool CloseSocket(int fd) { return fd >= 0 && close(fd) == 0; }
// Ends both directions but keeps the descriptor open; CloseSocket is still needed.
bool ShutdownSocket(int fd) { return shutdown(fd, SHUT_RDWR) == 0; }

bool SetReuseAddress(int fd) { return SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }
bool SetOutOfBandInline(int fd) { return SetIntOption(fd, SOL_SOCKET, SO_OOBINLINE, 1); }

bool SetAbortiveClose(int fd) {
  // Linger on with zero seconds: close drops unsent data and resets the connection.
  linger l{1, 0};
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
}

bool BindSocket(int fd, const Ipv4Endpoint& local) {
  const sockaddr_in a = ToSockaddr(local);
  return bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool ListenSocket(int fd, int backlog) { return listen(fd, backlog) == 0; }

bool LocalEndpoint(int fd, Ipv4Endpoint* out) {
  sockaddr_in a;
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return false;
  *out = FromSockaddr(a);
  return true;
}

bool PeerEndpoint(int fd, Ipv4Endpoint* out) {
  sockaddr_in a;
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return false;
  *out = FromSockaddr(a);
  return true;
}

bool ConnectSocket(int fd, const Ipv4Endpoint& remote, int timeoutMs) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  const sockaddr_in a = ToSockaddr(remote);
  bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  // After EINTR the connect goes on in the background, just as with EINPROGRESS, so both wait for
  // it to finish.
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
    if (WaitFor(fd, POLLOUT, timeoutMs) == 1) {
      int error = 0;
      socklen_t len = sizeof error;
      // A failed connect makes the socket writable as well; only SO_ERROR tells the two apart.
      connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  // The flags are restored first, so a failed connect also gets its original blocking mode back.
  return fcntl(fd, F_SETFL, flags) == 0 && connected;
}

int AcceptSocket(int listener, Ipv4Endpoint* peer, int timeoutMs) {
  const int ready = WaitFor(listener, POLLIN, timeoutMs);
  if (ready <= 0) return ready == 0 ? kSocketTimedOut : -1;
  sockaddr_in a;
  socklen_t len = sizeof a;
  int fd;
  do {
    fd = accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // peer may be null and is written only when a connection was accepted.
  if (fd >= 0 && peer != nullptr) *peer = FromSockaddr(a);
  return fd;
}

long ReceiveSome(int fd, void* buffer, size_t size, int timeoutMs) { return Receive(fd, buffer, size, timeoutMs, 0); }

long PeekSome(int fd, void* buffer, size_t size, int timeoutMs) {
  return Receive(fd, buffer, size, timeoutMs, MSG_PEEK);
}

long SendSome(int fd, const void* data, size_t size, int timeoutMs) {
  const int ready = WaitFor(fd, POLLOUT, timeoutMs);
  if (ready <= 0) return ready == 0 ? kSocketTimedOut : -1;
  long sent;
  do {
    // May send fewer than size bytes, so the caller continues with the rest. MSG_NOSIGNAL turns a
    // closed peer into an EPIPE error instead of a SIGPIPE that could end the process.
    sent = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

bool LookupServicePort(const char* service, const char* protocol, uint16_t* port) {
  servent entry;
  servent* found = nullptr;
  char buffer[1024];
  // An unknown service gives 0 with a null result, hence both checks.
  if (getservbyname_r(service, protocol, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
  *port = ntohs(static_cast<uint16_t>(found->s_port));
  return true;
}

bool LookupProtocolNumber(const char* protocol, int* number) {
  protoent entry;
  protoent* found = nullptr;
  char buffer[1024];
  if (getprotobyname_r(protocol, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
  *number = found->p_proto;
  return true;
}

bool ResolveHostIpv4(const char* host, uint32_t* address) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) return false;
  bool found = false;
  // Takes the first IPv4 address of the list, in network byte order; *address stays untouched on
  // failure.
  for (addrinfo* a = list; a != nullptr && !found; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      *address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      found = true;
    }
  }
  freeaddrinfo(list);
  return found;
}

// Returns the previous observer so that a test can put it back; null turns observing off.
ReceiveObserver SetReceiveObserverForTests(ReceiveObserver observer) { return g_observer.exchange(observer); }

}  // namespace mvplat
