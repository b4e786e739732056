/*
 * Builds and parses node status packets, and runs one query as a small state machine around a
 * connected, non-blocking UDP socket. The open descriptor is the state: a query counts as finished
 * once its descriptor is gone, whether or not it was answered. The constructor sends the first
 * request, then the owner waits for data or the deadline and calls Advance, which feeds replies to
 * the parser and sends again when time is up. QueryNodeStatus is such an owner for callers that
 * can block.
 */
#include "platform/netbios_status.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/environment.h"
#include "platform/shutdown_wait.h"

namespace mvplat {
namespace {

constexpr uint16_t kTypeNbstat = 0x0021;
constexpr uint16_t kClassIn = 0x0001;
constexpr size_t kHeaderSize = 12;
constexpr size_t kNameEntrySize = 18;  // 16-byte name and 2 bytes of flags
constexpr size_t kUnitIdSize = 6;
constexpr size_t kMaxEncodedName = 255;

// Skips an encoded name (labels, or a compression pointer) starting at pos; false when it does not
// end inside the packet.
bool SkipName(const uint8_t* data, size_t size, size_t* pos) {
  size_t p = *pos;
  size_t total = 0;
  for (;;) {
    if (p >= size) return false;
    const uint8_t len = data[p];
    if (len == 0) {
      *pos = p + 1;
      return true;
    }
    // A pointer ends the name and takes two bytes. Its target is not followed, so a pointer loop
    // in the packet cannot trap this walk.
    if ((len & 0xC0) == 0xC0) {
      if (size - p < 2) return false;
      *pos = p + 2;
      return true;
    }
    if (len & 0xC0) return false;
    total += 1u + len;
    // p < size holds here, so size - p cannot wrap. A label that ends exactly at the packet's end
    // passes, and the check at the top of the loop then rejects the missing terminator.
    if (total > kMaxEncodedName || size - p < 1u + len) return false;
    p += 1u + len;
  }
}

}  // namespace

size_t BuildNodeStatusRequest(uint16_t transactionId, uint8_t* out, size_t outSize) {
  if (out == nullptr || outSize < kNodeStatusRequestSize) return 0;
  std::memset(out, 0, kNodeStatusRequestSize);
  PutBe16(out, transactionId);
  PutBe16(out + 2, 0x0000);  // query, no recursion, not broadcast
  PutBe16(out + 4, 1);       // one question
  // One label of 32 letters: its length is at 12, the letters at 13 to 44, the terminator at 45,
  // then type and class up to byte 50.
  out[12] = 32;
  // The wildcard name "*" and 15 NULs, each byte as two letters 'A' + nibble.
  uint8_t name[kNetBiosNameBytes] = {'*'};
  // '*' is 0x2A and becomes "CK"; each NUL becomes "AA".
  for (size_t i = 0; i < kNetBiosNameBytes; ++i) {
    out[13 + 2 * i] = static_cast<uint8_t>('A' + (name[i] >> 4));
    out[14 + 2 * i] = static_cast<uint8_t>('A' + (name[i] & 0x0F));
  }
  out[45] = 0;
  PutBe16(out + 46, kTypeNbstat);
  PutBe16(out + 48, kClassIn);
  return kNodeStatusRequestSize;
}

NodeStatusParse ParseNodeStatusReply(const uint8_t* data, size_t size, uint16_t transactionId, NodeStatus* status) {
  if (data == nullptr || status == nullptr || size < kHeaderSize) return NodeStatusParse::Malformed;
  if (GetBe16(data) != transactionId) return NodeStatusParse::NotOurs;
  const uint16_t flags = GetBe16(data + 2);
  const bool isResponse = flags & 0x8000;
  const int opcode = (flags >> 11) & 0x0F;
  const int rcode = flags & 0x0F;
  if (!isResponse || opcode != 0 || rcode != 0) return NodeStatusParse::Malformed;
  // With no question echoed, the answer record starts right after the header, which is where pos
  // begins.
  if (GetBe16(data + 4) != 0 || GetBe16(data + 6) < 1) return NodeStatusParse::Malformed;

  size_t pos = kHeaderSize;
  if (!SkipName(data, size, &pos)) return NodeStatusParse::Malformed;
  if (size - pos < 10) return NodeStatusParse::Malformed;
  if (GetBe16(data + pos) != kTypeNbstat || GetBe16(data + pos + 2) != kClassIn) return NodeStatusParse::Malformed;
  const size_t rdLength = GetBe16(data + pos + 8);
  pos += 10;
  if (rdLength > size - pos || rdLength < 1) return NodeStatusParse::Malformed;

  const uint8_t* rdata = data + pos;
  const size_t nameCount = rdata[0];
  // Two names need 36 bytes after the count byte, so rdLength must be at least 37. The copy of the
  // first name and the subtraction below rely on this.
  if (nameCount * kNameEntrySize > rdLength - 1) return NodeStatusParse::Malformed;
  // Filled locally, so that *status stays untouched on every failure.
  NodeStatus parsed;
  parsed.nameCount = static_cast<int>(nameCount);
  if (nameCount > 0) std::memcpy(parsed.firstName, rdata + 1, kNetBiosNameBytes);
  const size_t statistics = rdLength - 1 - nameCount * kNameEntrySize;
  if (statistics >= kUnitIdSize) {
    parsed.hasUnitId = true;
    std::memcpy(parsed.unitId, rdata + 1 + nameCount * kNameEntrySize, kUnitIdSize);
  }
  *status = parsed;
  return NodeStatusParse::Ok;
}

NodeStatusQuery::NodeStatusQuery(uint32_t address, uint16_t port, const NodeStatusLimits& limits)
    : limits_(limits) {
  fd_.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_.IsOpen()) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  // Connected, so that only the asked machine's datagrams arrive and a closed port fails at once.
  if (connect(fd_.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    Finish();
    return;
  }
  // The id is drawn once per query, so a late answer to an earlier attempt still matches.
  if (getrandom(&transactionId_, sizeof transactionId_, GRND_NONBLOCK) != sizeof transactionId_)
    transactionId_ = static_cast<uint16_t>(static_cast<uintptr_t>(getpid()) ^ reinterpret_cast<uintptr_t>(this));
  SendAttempt(Clock::now());
}

NodeStatusQuery::~NodeStatusQuery() = default;

void NodeStatusQuery::Finish() {
  fd_.Reset();
}

void NodeStatusQuery::SendAttempt(Clock::time_point now) {
  // Reached again after the last attempt's deadline: with 3 attempts, the fourth call ends the
  // query.
  if (attemptsSent_ >= limits_.attempts) {
    Finish();
    return;
  }
  uint8_t request[kNodeStatusRequestSize];
  BuildNodeStatusRequest(transactionId_, request, sizeof request);
  // Counted before sending, so an attempt lost to a full buffer still uses up its turn and waits
  // for its deadline.
  ++attemptsSent_;
  if (send(fd_.Get(), request, sizeof request, 0) < 0 && errno != EAGAIN && errno != EINTR) {
    Finish();
    return;
  }
  deadline_ = now + std::chrono::milliseconds(limits_.attemptTimeoutMs < 0 ? 0 : limits_.attemptTimeoutMs);
}

void NodeStatusQuery::Advance(Clock::time_point now) {
  // Bounded: a peer that floods the socket with foreign datagrams cannot hold the caller here.
  for (int reads = 0; fd_.IsOpen() && reads < 64; ++reads) {
    uint8_t reply[1500];
    const ssize_t n = recv(fd_.Get(), reply, sizeof reply, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Finish();  // refused or unreachable: nobody answers node status there
      return;
    }
    const NodeStatusParse result = ParseNodeStatusReply(reply, static_cast<size_t>(n), transactionId_, &status_);
    if (result == NodeStatusParse::NotOurs) continue;
    // A malformed reply also ends the query, unanswered and without another attempt.
    answered_ = result == NodeStatusParse::Ok;
    Finish();
    return;
  }
  // Checked after reading, so an answer already queued wins over an expired deadline.
  if (fd_.IsOpen() && now >= deadline_) SendAttempt(now);
}

bool QueryNodeStatus(uint32_t address, uint16_t port, const NodeStatusLimits& limits, NodeStatus* status) {
  if (status == nullptr) return false;
  NodeStatusQuery query(address, port, limits);
  while (!query.Finished()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(query.Deadline() - NodeStatusQuery::Clock::now()).count();
    pollfd p{query.Descriptor(), POLLIN, 0};
    // left is cut to whole milliseconds; at zero or below the wait is skipped and Advance decides.
    if (left > 0 && WaitForSocket(&p, 1, static_cast<int>(left)) == 0 && ShutdownInProgress()) break;
    query.Advance(NodeStatusQuery::Clock::now());
  }
  if (!query.Answered()) return false;
  *status = query.Status();
  return true;
}

uint16_t NetBiosPortFromEnvironment() { return PortFromEnvironment("MV_NETBIOS_PORT", kNetBiosDefaultPort); }

}  // namespace mvplat
