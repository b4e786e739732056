#include "platform/netbios_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/error_queue.h"

namespace mvplat {
namespace {
// Room for the answers of a whole LAN that arrive before the owner reads them (the kernel caps it).
constexpr int kReceiveBufferBytes = 4 << 20;
}  // namespace

NodeStatusSocket::NodeStatusSocket() {
  fd_.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_.IsOpen()) return;
  const int on = 1;
  (void)setsockopt(fd_.Get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  (void)setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
}

NodeStatusSocket::~NodeStatusSocket() = default;

bool NodeStatusSocket::Send(uint32_t address, uint16_t port, uint16_t transactionId) {
  if (!fd_.IsOpen()) return false;
  uint8_t request[kNodeStatusRequestSize];
  BuildNodeStatusRequest(transactionId, request, sizeof request);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  // An ICMP error that arrived for an earlier request is also reported by the next send (and taken
  // by it): that send is made again, a few times at most.
  for (int tries = 0; tries < 4; ++tries) {
    if (sendto(fd_.Get(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) return true;
    if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH || errno == EHOSTDOWN)
      continue;
    // A full send buffer loses this attempt only; the query's next attempt sends again.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS;
  }
  return false;
}

bool NodeStatusSocket::ReadError(NodeStatusDatagram* datagram, bool* queued) {
  uint8_t original[kNodeStatusRequestSize];
  uint8_t control[512];
  sockaddr_in destination{};
  iovec iov{original, sizeof original};
  msghdr msg{};
  msg.msg_name = &destination;
  msg.msg_namelen = sizeof destination;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd_.Get(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
  *queued = n >= 0;
  if (n < 2 || msg.msg_namelen < sizeof destination) return false;
  sock_extended_err err;
  for (size_t offset = 0; NextExtendedError(control, msg.msg_controllen, &offset, &err);) {
    if (err.ee_origin != SO_EE_ORIGIN_ICMP && err.ee_origin != SO_EE_ORIGIN_LOCAL) continue;
    // The payload is the request as sent: its transaction id names the query.
    *datagram = NodeStatusDatagram{};
    datagram->from = destination.sin_addr.s_addr;
    datagram->transactionId = GetBe16(original);
    datagram->refused = true;
    return true;
  }
  return false;
}

bool NodeStatusSocket::Read(NodeStatusDatagram* datagram) {
  if (!fd_.IsOpen() || datagram == nullptr) return false;
  // Bounded: a peer that floods the socket with foreign datagrams cannot hold the caller here.
  constexpr int kMostReads = 4096;
  for (int reads = 0; reads < kMostReads; ++reads) {
    bool errorQueued = false;
    if (ReadError(datagram, &errorQueued)) return true;
    if (errorQueued) continue;
    uint8_t reply[1500];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        recvfrom(fd_.Get(), reply, sizeof reply, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A pending socket error without a queued report was taken by this call; look again.
      if (errno != EAGAIN && errno != EWOULDBLOCK) continue;
      return false;
    }
    if (n < 2 || fromLen < sizeof from) continue;
    *datagram = NodeStatusDatagram{};
    datagram->from = from.sin_addr.s_addr;
    datagram->transactionId = GetBe16(reply);
    datagram->parse = ParseNodeStatusReply(reply, static_cast<size_t>(n), datagram->transactionId, &datagram->status);
    return true;
  }
  return false;
}

}  // namespace mvplat
