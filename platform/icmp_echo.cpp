#include "platform/icmp_echo.h"

#include <arpa/inet.h>
#include <linux/filter.h>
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
#include "platform/error_queue.h"
#include "platform/shutdown_wait.h"

namespace mvplat {
namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
constexpr size_t kHeaderSize = 8;
// Room for the replies of many outstanding requests (and, on a raw socket, for others' traffic).
constexpr int kReceiveBufferBytes = 1 << 20;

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

// A raw socket sees every echo reply of the machine; this kernel filter lets only replies carrying
// the socket's identifier into its queue, so others' traffic can neither fill it nor cost reads.
// The program sees the IP header first. Without it the same test is made on each datagram read.
void AttachIdentifierFilter(int fd, uint16_t identifier) {
  sock_filter code[] = {
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),             // x = IP header length
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),              // ICMP type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kEchoReply, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),              // ICMP identifier
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  (void)setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

}  // namespace

bool ClassifyEchoReply(const uint8_t* data, size_t size, bool raw, uint16_t identifier, uint32_t from,
                       EchoReport* report) {
  if (data == nullptr || report == nullptr) return false;
  const uint8_t* icmp = data;
  if (raw) {
    // A raw socket hands over the IP header too.
    if (size < 20 || (data[0] >> 4) != 4) return false;
    const size_t headerLength = static_cast<size_t>(data[0] & 0x0F) * 4;
    if (headerLength < 20 || headerLength > size || data[9] != IPPROTO_ICMP) return false;
    icmp += headerLength;
    size -= headerLength;
  }
  if (size < kHeaderSize || icmp[0] != kEchoReply || icmp[1] != 0) return false;
  // A datagram socket's replies are already sorted by identifier in the kernel.
  if (raw && GetBe16(icmp + 4) != identifier) return false;
  report->destination = from;
  report->sequence = GetBe16(icmp + 6);
  report->outcome = EchoOutcome::Answered;
  return true;
}

bool ClassifyEchoError(const uint8_t* original, size_t size, int error, bool fromIcmp, bool raw, uint16_t identifier,
                       uint32_t destination, EchoReport* report) {
  if (original == nullptr || report == nullptr) return false;
  // The payload is the request as sent (ICMP header first, also for raw sockets). Every raw ICMP socket
  // of the machine gets the errors of all requests, so a raw socket also needs its identifier.
  if (size < kHeaderSize || original[0] != kEchoRequest) return false;
  if (raw && GetBe16(original + 4) != identifier) return false;
  if (error != EHOSTUNREACH && error != ENETUNREACH && !fromIcmp) return false;
  report->destination = destination;
  report->sequence = GetBe16(original + 6);
  report->outcome = EchoOutcome::Unreachable;
  return true;
}

bool ClassifyEchoErrorMessage(const uint8_t* original, size_t size, const void* control, size_t controlLength,
                              size_t nameLength, uint32_t destination, bool raw, uint16_t identifier,
                              EchoReport* report) {
  if (nameLength < sizeof(sockaddr_in)) return false;
  sock_extended_err err;
  for (size_t offset = 0; NextExtendedError(control, controlLength, &offset, &err);) {
    if (ClassifyEchoError(original, size, static_cast<int>(err.ee_errno), err.ee_origin == SO_EE_ORIGIN_ICMP, raw,
                          identifier, destination, report))
      return true;
  }
  return false;
}

void BuildEchoRequest(uint16_t identifier, uint16_t sequence, uint8_t (&out)[kEchoRequestSize]) {
  const uint8_t request[kEchoRequestSize] = {kEchoRequest, 0, 0, 0,
                                             static_cast<uint8_t>(identifier >> 8), static_cast<uint8_t>(identifier),
                                             static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
  std::memcpy(out, request, sizeof request);
  const uint16_t sum = Checksum(out, sizeof out);
  out[2] = static_cast<uint8_t>(sum >> 8);
  out[3] = static_cast<uint8_t>(sum);
}

IcmpEchoSocket::IcmpEchoSocket() {
  fd_.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd_.IsOpen()) {
    datagramError_ = errno;
    fd_.Reset(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!fd_.IsOpen()) {
      rawError_ = errno;
      return;
    }
    raw_ = true;
    identifier_ = NewIdentifier();
    // Only echo replies reach a raw socket's queue; errors come through the error queue.
    icmp_filter filter{~(1u << kEchoReply)};
    (void)setsockopt(fd_.Get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    AttachIdentifierFilter(fd_.Get(), identifier_);
  } else {
    // The kernel picks the identifier of a datagram socket: it is the socket's bound "port".
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t len = sizeof local;
    if (bind(fd_.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&local), &len) == 0)
      identifier_ = ntohs(local.sin_port);
  }
  const int on = 1;
  (void)setsockopt(fd_.Get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  (void)setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
}

IcmpEchoSocket::~IcmpEchoSocket() = default;

// What waits in the queues belongs to earlier requests or, on a raw socket, to every other ICMP user
// of the machine, and piles up while the socket is idle. Dropped before a request that has the socket
// to itself, so that a full queue cannot crowd out the reply to it. Bounded, as others' replies keep
// arriving.
void IcmpEchoSocket::DiscardQueued() {
  if (!fd_.IsOpen()) return;
  constexpr int kMostPerQueue = 4096;
  uint8_t scratch[64];
  for (const int queue : {0, static_cast<int>(MSG_ERRQUEUE)}) {
    for (int n = 0; n < kMostPerQueue; ++n) {
      // A pending socket error is taken by the call that reports it; the queue then goes on.
      if (recv(fd_.Get(), scratch, sizeof scratch, MSG_DONTWAIT | queue) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        break;
    }
  }
}

EchoOutcome IcmpEchoSocket::Send(uint32_t destination, uint16_t* sequence, int ttl) {
  if (!fd_.IsOpen()) return EchoOutcome::Failed;
  const uint16_t next = ++sequence_;
  uint8_t request[kEchoRequestSize];
  BuildEchoRequest(identifier_, next, request);
  if (ttl != ttl_) {
    (void)setsockopt(fd_.Get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    ttl_ = ttl;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination;
  // An ICMP error that arrived for an earlier request (another destination) is also reported by the
  // next send, and taken by it: the send is made again, and only an error that repeats is this
  // destination's own.
  for (int tries = 0;; ++tries) {
    if (sendto(fd_.Get(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) break;
    if (errno == EINTR) continue;
    const bool unreachable = errno == ENETUNREACH || errno == EHOSTUNREACH || errno == EHOSTDOWN || errno == ECONNREFUSED;
    if (unreachable && tries < 3) continue;
    return unreachable ? EchoOutcome::Unreachable : EchoOutcome::Failed;
  }
  if (sequence) *sequence = next;
  return EchoOutcome::Answered;
}

// An ICMP error or a local failure (no neighbour) for one of our requests. *queued is false when the
// error queue is empty.
bool IcmpEchoSocket::ReadErrorReport(EchoReport* report, bool* queued) {
  uint8_t original[64];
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
  if (n < 0) return false;
  return ClassifyEchoErrorMessage(original, static_cast<size_t>(n), control, msg.msg_controllen, msg.msg_namelen,
                                  destination.sin_addr.s_addr, raw_, identifier_, report);
}

// An echo reply to one of our requests. *queued is false when the receive queue is empty.
bool IcmpEchoSocket::ReadReply(EchoReport* report, bool* queued) {
  uint8_t buffer[1500];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  const ssize_t n = recvfrom(fd_.Get(), buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
  *queued = n >= 0 || errno == EINTR;
  if (n < 0) {
    // A pending socket error without a queued report: taken, so that poll stops reporting it.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) *queued = true;
    return false;
  }
  return ClassifyEchoReply(buffer, static_cast<size_t>(n), raw_, identifier_, from.sin_addr.s_addr, report);
}

bool IcmpEchoSocket::ReadReport(EchoReport* report) {
  if (!fd_.IsOpen() || report == nullptr) return false;
  // Bounded: a queue that others keep filling cannot hold the caller here.
  constexpr int kMostReads = 4096;
  for (int reads = 0; reads < kMostReads;) {
    bool errorQueued = false;
    bool replyQueued = false;
    if (ReadErrorReport(report, &errorQueued)) return true;
    if (errorQueued) ++reads;
    if (ReadReply(report, &replyQueued)) return true;
    if (replyQueued) ++reads;
    if (!errorQueued && !replyQueued) return false;
  }
  return false;
}

EchoOutcome IcmpEchoSocket::Echo(uint32_t destination, int timeoutMs, int ttl) {
  if (!fd_.IsOpen()) return EchoOutcome::Failed;
  DiscardQueued();
  uint16_t sequence = 0;
  const EchoOutcome sent = Send(destination, &sequence, ttl);
  if (sent != EchoOutcome::Answered) return sent;

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return EchoOutcome::TimedOut;
    pollfd p{fd_.Get(), POLLIN, 0};
    const int ready = WaitForSocket(&p, 1, static_cast<int>(left));
    if (ready <= 0) return ready == 0 ? EchoOutcome::TimedOut : EchoOutcome::Failed;
    EchoReport report;
    while (ReadReport(&report)) {
      if (report.sequence == sequence && report.destination == destination) return report.outcome;
    }
  }
}

}  // namespace mvplat
