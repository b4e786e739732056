#include "platform/icmp_echo.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/shutdown_wait.h"

namespace mvplat {
namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
constexpr size_t kHeaderSize = 8;

uint16_t Checksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2) sum += static_cast<uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A fresh identifier per raw socket, so that probes of several threads do not take each other's replies.
uint16_t NewIdentifier() {
  static std::atomic<uint16_t> counter{0};
  uint16_t random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) random = static_cast<uint16_t>(getpid());
  return static_cast<uint16_t>(random + counter.fetch_add(0x9E37));
}

// True when the ICMP message (header first) is the echo reply to identifier/sequence.
bool IsOurReply(const uint8_t* icmp, size_t size, uint16_t identifier, uint16_t sequence, bool checkIdentifier) {
  if (size < kHeaderSize || icmp[0] != kEchoReply || icmp[1] != 0) return false;
  if (checkIdentifier && GetBe16(icmp + 4) != identifier) return false;
  return GetBe16(icmp + 6) == sequence;
}

}  // namespace

IcmpEchoSocket::IcmpEchoSocket() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd_ < 0) {
    datagramError_ = errno;
    fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd_ < 0) {
      rawError_ = errno;
      return;
    }
    raw_ = true;
    identifier_ = NewIdentifier();
    // Only echo replies reach a raw socket's queue; errors come through the error queue.
    icmp_filter filter{~(1u << kEchoReply)};
    (void)setsockopt(fd_, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  } else {
    // The kernel picks the identifier of a datagram socket: it is the socket's bound "port".
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t len = sizeof local;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) == 0)
      identifier_ = ntohs(local.sin_port);
  }
  const int on = 1;
  (void)setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
}

IcmpEchoSocket::~IcmpEchoSocket() {
  if (fd_ >= 0) close(fd_);
}

// What waits in the queues belongs to earlier requests or, on a raw socket, to every other ICMP user
// of the machine, and piles up while the socket is idle. Dropped before each request, so that a full
// queue cannot crowd out the reply to it. Bounded, as others' replies keep arriving.
void IcmpEchoSocket::DiscardQueued() {
  constexpr int kMostPerQueue = 4096;
  uint8_t scratch[64];
  for (const int queue : {0, static_cast<int>(MSG_ERRQUEUE)}) {
    for (int n = 0; n < kMostPerQueue; ++n) {
      // A pending socket error is taken by the call that reports it; the queue then goes on.
      if (recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT | queue) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        break;
    }
  }
}

EchoOutcome IcmpEchoSocket::Echo(uint32_t destination, int timeoutMs, int ttl) {
  if (fd_ < 0) return EchoOutcome::Failed;
  DiscardQueued();
  const uint16_t sequence = ++sequence_;
  uint8_t request[kHeaderSize] = {kEchoRequest, 0, 0, 0,
                                  static_cast<uint8_t>(identifier_ >> 8), static_cast<uint8_t>(identifier_),
                                  static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
  const uint16_t sum = Checksum(request, sizeof request);
  request[2] = static_cast<uint8_t>(sum >> 8);
  request[3] = static_cast<uint8_t>(sum);
  (void)setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination;
  if (sendto(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return errno == ENETUNREACH || errno == EHOSTUNREACH ? EchoOutcome::Unreachable : EchoOutcome::Failed;
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return EchoOutcome::TimedOut;
    pollfd p{fd_, POLLIN, 0};
    const int ready = WaitForSocket(&p, 1, static_cast<int>(left));
    if (ready <= 0) return ready == 0 ? EchoOutcome::TimedOut : EchoOutcome::Failed;

    if (p.revents & POLLERR) {
      // An ICMP error or a local failure (no neighbour) for one of our requests.
      uint8_t original[64];
      uint8_t control[512];
      sockaddr_in offender{};
      iovec iov{original, sizeof original};
      msghdr msg{};
      msg.msg_name = &offender;
      msg.msg_namelen = sizeof offender;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (n < 0) {
        // A pending socket error without a queued report: take it, so that poll stops reporting it.
        int pending = 0;
        socklen_t pendingLen = sizeof pending;
        (void)getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &pendingLen);
        continue;
      }
      // The returned payload is the request as sent (ICMP header first, also for raw sockets), the
      // name its destination. Every raw ICMP socket of the machine gets the errors of all requests,
      // so a raw socket also needs its identifier and the destination to know the report for its own.
      const bool ours = static_cast<size_t>(n) >= kHeaderSize && original[0] == kEchoRequest &&
                        (!raw_ || GetBe16(original + 4) == identifier_) && GetBe16(original + 6) == sequence &&
                        msg.msg_namelen >= sizeof offender && offender.sin_addr.s_addr == destination;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); ours && c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR && c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
          sock_extended_err err;
          std::memcpy(&err, CMSG_DATA(c), sizeof err);
          if (err.ee_errno == EHOSTUNREACH || err.ee_errno == ENETUNREACH || err.ee_origin == SO_EE_ORIGIN_ICMP)
            return EchoOutcome::Unreachable;
        }
      }
      continue;
    }

    uint8_t buffer[1500];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    if (from.sin_addr.s_addr != destination) continue;
    const uint8_t* icmp = buffer;
    size_t size = static_cast<size_t>(n);
    if (raw_) {
      // A raw socket hands over the IP header too.
      if (size < 20 || (buffer[0] >> 4) != 4) continue;
      const size_t headerLength = static_cast<size_t>(buffer[0] & 0x0F) * 4;
      if (headerLength < 20 || headerLength > size || buffer[9] != IPPROTO_ICMP) continue;
      icmp += headerLength;
      size -= headerLength;
    }
    // A datagram socket's replies are already sorted by identifier in the kernel.
    if (IsOurReply(icmp, size, identifier_, sequence, raw_)) return EchoOutcome::Answered;
  }
}

}  // namespace mvplat
