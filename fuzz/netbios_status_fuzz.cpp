// A node status reply of arbitrary bytes through the reply parser and through both readers of it:
// a single query (NodeStatusQuery, connected, with its retries) and the flight's shared socket
// (NodeStatusSocket), each asking a peer on loopback that answers with the fuzzed datagram. Both
// readers take exactly what the parser takes, a reply of another transaction leaves a query
// waiting for its next attempt, and a closed port ends a query at once (the flight's socket names
// the refused query). A parsed reply holds only what the datagram says, and bytes after its answer
// change nothing.
//
// Input: byte 0 holds the switches (bit 0: the reply carries the asking transaction's id in its
// first two bytes, else the bytes' own; bit 1: also through the flight's socket; bit 2: also ask a
// closed port); the rest is the reply datagram.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mvfuzznet.h"
#include "platform/file_handle.h"
#include "platform/netbios_socket.h"
#include "platform/netbios_status.h"

namespace {

using mvplat::NodeStatus;
using mvplat::NodeStatusParse;

constexpr size_t kReceiveBytes = 1500;  // what both readers read of one datagram
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

void Check(bool condition) {
  if (!condition) std::abort();
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool SameStatus(const NodeStatus& a, const NodeStatus& b) {
  return a.nameCount == b.nameCount && std::memcmp(a.firstName, b.firstName, sizeof a.firstName) == 0 &&
         a.hasUnitId == b.hasUnitId && std::memcmp(a.unitId, b.unitId, sizeof a.unitId) == 0;
}

NodeStatusParse Parse(const std::vector<uint8_t>& reply, uint16_t id, NodeStatus* status) {
  return mvplat::ParseNodeStatusReply(reply.data(), reply.size(), id, status);
}

bool WaitReadable(int fd, short events = POLLIN) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 2000) == 1;
}

// The machine that is asked: a datagram socket on loopback that answers each request it reads.
struct Peer {
  mvplat::UniqueFd fd;
  uint16_t port = 0;
  Peer() {
    fd.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = kLoopback;
    socklen_t length = sizeof address;
    if (!fd.IsOpen() || bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port = ntohs(address.sin_port);
  }
  // Drops what an earlier input left unread.
  void Drain() {
    uint8_t scratch[512];
    for (int n = 0; n < 64 && recv(fd.Get(), scratch, sizeof scratch, MSG_DONTWAIT) >= 0; ++n) {
    }
  }
  // Reads one request, which must be the one the builder makes; its transaction id, false when none came.
  bool TakeRequest(uint16_t* id, sockaddr_in* from) {
    if (!WaitReadable(fd.Get())) return false;
    uint8_t request[512];
    socklen_t length = sizeof *from;
    const ssize_t n = recvfrom(fd.Get(), request, sizeof request, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &length);
    if (n < 0) return false;
    Check(static_cast<size_t>(n) == mvplat::kNodeStatusRequestSize);
    *id = Be16(request);
    uint8_t expected[mvplat::kNodeStatusRequestSize];
    Check(mvplat::BuildNodeStatusRequest(*id, expected, sizeof expected) == sizeof expected);
    Check(std::memcmp(request, expected, sizeof expected) == 0);
    return true;
  }
  void Answer(const std::vector<uint8_t>& reply, const sockaddr_in& to) {
    (void)sendto(fd.Get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

// The reply as the peer sends it for a request of transaction id.
std::vector<uint8_t> ReplyFor(const uint8_t* data, size_t size, bool patchId, uint16_t id) {
  std::vector<uint8_t> reply(data, data + size);
  if (patchId && reply.size() >= 2) {
    reply[0] = static_cast<uint8_t>(id >> 8);
    reply[1] = static_cast<uint8_t>(id);
  }
  return reply;
}

// What a reader of kReceiveBytes sees of the datagram.
std::vector<uint8_t> AsRead(const std::vector<uint8_t>& reply) {
  return std::vector<uint8_t>(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), kReceiveBytes)));
}

void CheckParser(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> reply(data, data + size);
  const uint16_t id = size >= 2 ? Be16(data) : 0;
  NodeStatus status;
  status.nameCount = -1;
  const NodeStatusParse parse = Parse(reply, id, &status);
  if (parse != NodeStatusParse::Ok) {
    Check(status.nameCount == -1);  // untouched
    return;
  }
  // The header, a name of at least one byte, the answer's fixed fields and the table all fit.
  Check(status.nameCount >= 0 && status.nameCount <= 255);
  Check(12 + 1 + 10 + 1 + static_cast<size_t>(status.nameCount) * 18 + (status.hasUnitId ? 6 : 0) <= size);
  Check((data[2] & 0x80) != 0 && (data[2] & 0x78) == 0 && (data[3] & 0x0F) == 0);
  if (status.nameCount > 0) {
    const void* name = memmem(data + 12, size - 12, status.firstName, sizeof status.firstName);
    Check(name != nullptr);
    if (status.hasUnitId) {
      const auto* after = static_cast<const uint8_t*>(name) + sizeof status.firstName;
      Check(memmem(after, static_cast<size_t>(data + size - after), status.unitId, sizeof status.unitId) != nullptr);
    }
  } else {
    for (const uint8_t byte : status.firstName) Check(byte == 0);
  }
  // Bytes after the answer are not read: the same datagram with more of them reads the same.
  std::vector<uint8_t> longer = reply;
  longer.insert(longer.end(), 24, 0xA5);
  NodeStatus again;
  Check(Parse(longer, id, &again) == NodeStatusParse::Ok && SameStatus(again, status));
  // A datagram cut inside its header is never taken.
  NodeStatus cut;
  Check(mvplat::ParseNodeStatusReply(data, 11, id, &cut) == NodeStatusParse::Malformed);
}

void CheckQuery(Peer& peer, const uint8_t* data, size_t size, bool patchId) {
  mvplat::NodeStatusLimits limits;
  limits.attempts = 2;
  limits.attemptTimeoutMs = 1000;
  mvplat::NodeStatusQuery query(kLoopback, peer.port, limits);
  Check(!query.Finished());
  uint16_t id = 0;
  sockaddr_in asker{};
  if (!peer.TakeRequest(&id, &asker)) return;
  const std::vector<uint8_t> reply = ReplyFor(data, size, patchId, id);
  peer.Answer(reply, asker);
  if (!WaitReadable(query.Descriptor())) return;
  query.Advance(mvplat::NodeStatusQuery::Clock::now());
  NodeStatus expected;
  const NodeStatusParse parse = Parse(AsRead(reply), id, &expected);
  if (parse == NodeStatusParse::NotOurs) {
    // Still waiting: past its deadline the query asks again with the same id, then gives up.
    Check(!query.Finished() && !query.Answered());
    query.Advance(query.Deadline());
    uint16_t second = 0;
    if (peer.TakeRequest(&second, &asker)) Check(second == id);
    Check(!query.Finished());
    query.Advance(query.Deadline());
    Check(query.Finished() && !query.Answered());
    return;
  }
  Check(query.Finished());
  Check(query.Answered() == (parse == NodeStatusParse::Ok));
  if (parse == NodeStatusParse::Ok) Check(SameStatus(query.Status(), expected));
}

void CheckFlight(Peer& peer, const uint8_t* data, size_t size, bool patchId, uint16_t askedId) {
  mvplat::NodeStatusSocket flight;
  Check(flight.IsOpen() && flight.Send(kLoopback, peer.port, askedId));
  uint16_t id = 0;
  sockaddr_in asker{};
  if (!peer.TakeRequest(&id, &asker)) return;
  Check(id == askedId);
  const std::vector<uint8_t> reply = ReplyFor(data, size, patchId, id);
  peer.Answer(reply, asker);
  if (!WaitReadable(flight.Descriptor())) return;
  mvplat::NodeStatusDatagram datagram;
  const bool read = flight.Read(&datagram);
  if (reply.size() < 2) {  // no transaction id: passed over
    Check(!read);
    return;
  }
  Check(read && !datagram.refused && datagram.from == kLoopback && datagram.transactionId == Be16(reply.data()));
  NodeStatus expected;
  Check(datagram.parse == Parse(AsRead(reply), datagram.transactionId, &expected));
  if (datagram.parse == NodeStatusParse::Ok) Check(SameStatus(datagram.status, expected));
}

// A port where nobody listens: the kernel's port-unreachable ends the query, and names the flight's.
// ICMP errors are limited machine-wide, so this is done at most every 20 ms.
void CheckClosedPort(uint16_t askedId) {
  using Clock = std::chrono::steady_clock;
  static Clock::time_point last{};
  if (Clock::now() - last < std::chrono::milliseconds(20)) return;
  last = Clock::now();
  uint16_t port = 0;
  {
    Peer closed;
    port = closed.port;
  }
  mvplat::NodeStatusLimits limits;
  limits.attempts = 1;
  limits.attemptTimeoutMs = 2000;
  mvplat::NodeStatusQuery query(kLoopback, port, limits);
  if (!query.Finished() && WaitReadable(query.Descriptor(), POLLIN | POLLERR)) {
    query.Advance(mvplat::NodeStatusQuery::Clock::now());
    Check(query.Finished() && !query.Answered());
  }
  mvplat::NodeStatusSocket flight;
  Check(flight.Send(kLoopback, port, askedId));
  if (!WaitReadable(flight.Descriptor(), POLLERR)) return;
  mvplat::NodeStatusDatagram datagram;
  Check(flight.Read(&datagram) && datagram.refused && datagram.from == kLoopback && datagram.transactionId == askedId);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)mvfuzz::IsolateOnLoopback("netbios_status_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
  if (inputSize == 0) return 0;
  static Peer* peer = new Peer;  // never destroyed: exit handlers may run while it is in use
  const uint8_t switches = input[0];
  const uint8_t* data = input + 1;
  const size_t size = inputSize - 1;
  const bool patchId = (switches & 1) != 0;
  const uint16_t askedId = static_cast<uint16_t>(inputSize * 0x9E37u);

  CheckParser(data, size);
  peer->Drain();
  CheckQuery(*peer, data, size, patchId);
  if ((switches & 2) != 0) CheckFlight(*peer, data, size, patchId, askedId);
  if ((switches & 4) != 0) CheckClosedPort(askedId);
  return 0;
}
