// What the ICMP socket makes of a datagram it reads: echo replies and error reports, as pure functions
// of their bytes, for both kinds of socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <time.h>  // before linux/errqueue.h, which needs struct timespec

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/icmp_echo.h"

namespace {

// The two bytes differ (0x12, 0x34), so a classifier that read the identifier in the wrong byte
// order would see 0x3412 and fail the raw cases.
constexpr uint16_t kId = 0x1234;
// inet_addr gives the address in network byte order. The tests compare report.destination with
// this same value, so the classifiers must hand it through unswapped.
const uint32_t kFrom = inet_addr("10.1.2.3");

// Builds the eight bytes of an ICMP echo header, with identifier and sequence high byte first as
// on the wire. The checksum stays zero even for packets the tests expect to be accepted, so a
// classifier that verified it would fail them.
std::vector<uint8_t> Icmp(uint8_t type, uint8_t code, uint16_t id, uint16_t seq) {
  return {type, code, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(seq >> 8),
          static_cast<uint8_t>(seq)};
}

// An IPv4 header of headerWords 32-bit words carrying protocol, then the ICMP bytes.
std::vector<uint8_t> WithIpHeader(const std::vector<uint8_t>& icmp, uint8_t headerWords = 5, uint8_t protocol = 1,
                                  uint8_t version = 4) {
  // All other header fields stay zero, the total length included, so a classifier has to go by the
  // size it is passed.
  std::vector<uint8_t> packet(static_cast<size_t>(headerWords) * 4, 0);
  // The high half is the version and the low half the header length in words: 4 and 5 give 0x45, a
  // plain 20-byte header.
  packet[0] = static_cast<uint8_t>(version << 4 | headerWords);
  // The protocol sits at offset 9; the check keeps a header of fewer than three words from being
  // written past its end.
  if (packet.size() > 9) packet[9] = protocol;
  packet.insert(packet.end(), icmp.begin(), icmp.end());
  return packet;
}

// A header that claims 60 bytes in a packet of 28.
std::vector<uint8_t> LongerHeaderThanPacket() {
  std::vector<uint8_t> packet = WithIpHeader(Icmp(0, 0, kId, 7));
  // 0x4F is version 4 with 15 words, so 60 bytes are claimed while the vector holds 20 + 8 = 28.
  packet[0] = 0x4F;
  return packet;
}

// With raw set, the bytes start with an IP header and the identifier must be kId; without it they
// start at the ICMP header and any identifier will do, as 0x9999 shows. The refused rows mostly
// break one condition each, so a failure points at the check that is gone.
TEST(IcmpClassifyTest, EchoReplies) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool raw;
    bool ours;
  } cases[] = {
      {"datagram reply", Icmp(0, 0, 0x9999, 7), false, true},  // the kernel sorted it by identifier
      {"raw reply with our identifier", WithIpHeader(Icmp(0, 0, kId, 7)), true, true},
      {"raw reply with IP options", WithIpHeader(Icmp(0, 0, kId, 7), 6), true, true},
      {"raw reply of another socket", WithIpHeader(Icmp(0, 0, kId + 1, 7)), true, false},
      {"an echo request, not a reply", Icmp(8, 0, kId, 7), false, false},
      {"a reply with a code", Icmp(0, 1, kId, 7), false, false},
      {"shorter than an ICMP header", {0, 0, 0, 0, 0x12}, false, false},
      {"raw without room for its header", {0x45, 0, 0}, true, false},
      {"raw header longer than the packet", LongerHeaderThanPacket(), true, false},
      {"raw header length below 20", WithIpHeader(Icmp(0, 0, kId, 7), 4), true, false},
      {"raw not IPv4", WithIpHeader(Icmp(0, 0, kId, 7), 5, 1, 6), true, false},
      {"raw not ICMP", WithIpHeader(Icmp(0, 0, kId, 7), 5, 17), true, false},
      {"raw IP header without ICMP header", WithIpHeader({0, 0, 0}), true, false},
  };
  for (const auto& c : cases) {
    mvplat::EchoReport report;
    // A wrong verdict ends the test here, because the report fields checked below mean something
    // only for an accepted packet.
    ASSERT_EQ(mvplat::ClassifyEchoReply(c.bytes.data(), c.bytes.size(), c.raw, kId, kFrom, &report), c.ours) << c.what;
    if (!c.ours) continue;
    EXPECT_EQ(report.outcome, mvplat::EchoOutcome::Answered) << c.what;
    EXPECT_EQ(report.sequence, 7) << c.what;
    EXPECT_EQ(report.destination, kFrom) << c.what;
  }
}

// The bytes classified here are the request that failed, not the error packet, so type 8 is wanted
// and the sequence is the one sent, 9. An error that came by ICMP counts even as EPROTO, whereas a
// local one counts for host or network unreachable but not for EMSGSIZE.
TEST(IcmpClassifyTest, ErrorReports) {
  const std::vector<uint8_t> request = Icmp(8, 0, kId, 9);
  const struct {
    const char* what;
    std::vector<uint8_t> original;
    int error;
    bool fromIcmp;
    bool raw;
    bool ours;
  } cases[] = {
      {"host unreachable from a router", request, EHOSTUNREACH, true, false, true},
      {"no neighbour on the link", request, EHOSTUNREACH, false, true, true},
      {"network unreachable", request, ENETUNREACH, false, false, true},
      {"any ICMP error", request, EPROTO, true, true, true},
      {"a local error that is no unreachability", request, EMSGSIZE, false, false, false},
      {"another raw socket's request", Icmp(8, 0, kId + 1, 9), EHOSTUNREACH, true, true, false},
      {"another datagram socket's identifier does not matter", Icmp(8, 0, kId + 1, 9), EHOSTUNREACH, true, false, true},
      {"not an echo request", Icmp(13, 0, kId, 9), EHOSTUNREACH, true, false, false},
      {"too short", {8, 0, 0}, EHOSTUNREACH, true, false, false},
  };
  for (const auto& c : cases) {
    mvplat::EchoReport report;
    // The identifier decides only for a raw socket: kId + 1 is refused with raw set and accepted
    // without it.
    ASSERT_EQ(mvplat::ClassifyEchoError(c.original.data(), c.original.size(), c.error, c.fromIcmp, c.raw, kId, kFrom,
                                        &report),
              c.ours)
        << c.what;
    if (!c.ours) continue;
    EXPECT_EQ(report.outcome, mvplat::EchoOutcome::Unreachable) << c.what;
    EXPECT_EQ(report.sequence, 9) << c.what;
    EXPECT_EQ(report.destination, kFrom) << c.what;
  }
}

// One control message as the kernel lays it out; claimedLength replaces its length field when set.
void AppendControl(std::vector<uint8_t>& control, int level, int type, const void* data, size_t size,
                   size_t claimedLength = 0) {
  const size_t at = control.size();
  // CMSG_SPACE includes the padding after the data, so a message appended next starts aligned,
  // where a walk over the control bytes looks for it. CMSG_LEN, used for the length field, leaves
  // that padding out.
  control.resize(at + CMSG_SPACE(size), 0);
  cmsghdr header{};
  header.cmsg_len = claimedLength != 0 ? claimedLength : CMSG_LEN(size);
  header.cmsg_level = level;
  header.cmsg_type = type;
  // Copying the header in avoids writing through a cmsghdr pointer into a plain byte vector.
  std::memcpy(control.data() + at, &header, sizeof header);
  // CMSG_LEN(0) is the header size with its alignment, which is where the data begins.
  std::memcpy(control.data() + at + CMSG_LEN(0), data, size);
}

sock_extended_err Unreachable(uint8_t origin) {
  sock_extended_err err{};
  err.ee_errno = EHOSTUNREACH;
  err.ee_origin = origin;
  // Type 3 with code 1 is ICMP's host unreachable, the counterpart of EHOSTUNREACH above.
  err.ee_type = 3;
  err.ee_code = 1;
  return err;
}

TEST(IcmpClassifyTest, ErrorQueueMessages) {
  const std::vector<uint8_t> request = Icmp(8, 0, kId, 9);
  const sock_extended_err icmp = Unreachable(SO_EE_ORIGIN_ICMP);
  const sock_extended_err local = Unreachable(SO_EE_ORIGIN_LOCAL);
  const int ttl = 64;
  std::vector<uint8_t> plain, afterAnother, twoReports, otherOnly, claimsMore, claimsLess, cutShort;
  AppendControl(plain, IPPROTO_IP, IP_RECVERR, &icmp, sizeof icmp);
  AppendControl(afterAnother, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  AppendControl(afterAnother, IPPROTO_IP, IP_RECVERR, &icmp, sizeof icmp);
  // This first report is one that does not count, neither by its origin nor by its errno. A parser
  // that stopped at the first IP_RECVERR would miss the local report behind it.
  sock_extended_err other = icmp;
  other.ee_origin = SO_EE_ORIGIN_NONE;
  other.ee_errno = EMSGSIZE;
  AppendControl(twoReports, IPPROTO_IP, IP_RECVERR, &other, sizeof other);
  AppendControl(twoReports, IPPROTO_IP, IP_RECVERR, &local, sizeof local);
  AppendControl(otherOnly, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  // The two false lengths test the walk itself: 4096 reaches far beyond the buffer, and 4 is less
  // than the header that carries it.
  AppendControl(claimsMore, IPPROTO_IP, IP_RECVERR, &icmp, sizeof icmp, 4096);
  AppendControl(claimsLess, IPPROTO_IP, IP_RECVERR, &icmp, sizeof icmp, 4);
  AppendControl(cutShort, IPPROTO_IP, IP_RECVERR, &icmp, sizeof icmp);
  // One byte of the report is missing while the header still claims all of it, so the length field
  // must be checked against the bytes really present.
  cutShort.resize(CMSG_LEN(sizeof icmp) - 1);
  const struct {
    const char* what;
    // The table holds references, so the vectors have to outlive it.
    const std::vector<uint8_t>& control;
    size_t nameLength;
    bool ours;
  } cases[] = {
      {"one report from ICMP", plain, sizeof(sockaddr_in), true},
      {"the report after another control message", afterAnother, sizeof(sockaddr_in), true},
      {"the second of two reports", twoReports, sizeof(sockaddr_in), true},
      {"no extended error", otherOnly, sizeof(sockaddr_in), false},
      {"a length beyond the control bytes", claimsMore, sizeof(sockaddr_in), false},
      {"a length below a header", claimsLess, sizeof(sockaddr_in), false},
      {"control bytes cut inside the report", cutShort, sizeof(sockaddr_in), false},
      {"no whole address", plain, sizeof(sockaddr_in) - 1, false},
  };
  for (const auto& c : cases) {
    mvplat::EchoReport report;
    // The socket counts as raw here, so the request must also carry kId to be accepted.
    ASSERT_EQ(mvplat::ClassifyEchoErrorMessage(request.data(), request.size(), c.control.data(), c.control.size(),
                                               c.nameLength, kFrom, true, kId, &report),
              c.ours)
        << c.what;
    if (!c.ours) continue;
    EXPECT_EQ(report.outcome, mvplat::EchoOutcome::Unreachable) << c.what;
    EXPECT_EQ(report.sequence, 9) << c.what;
    EXPECT_EQ(report.destination, kFrom) << c.what;
  }
}

TEST(IcmpClassifyTest, TheRequestSentIsKnownInItsReplyAndItsErrors) {
  uint8_t request[mvplat::kEchoRequestSize];
  mvplat::BuildEchoRequest(kId, 0xBEEF, request);
  // The checksum is the complement of the 16-bit sum: 0x0800 + 0x1234 + 0xBEEF = 0xD923, which
  // gives 0x26DC.
  EXPECT_EQ(std::vector<uint8_t>(request, request + 4), (std::vector<uint8_t>{8, 0, 0x26, 0xDC}));  // with its checksum
  std::vector<uint8_t> reply(request, request + sizeof request);
  // Type 0 instead of 8 makes the request its own reply. The checksum is not recomputed and no
  // longer fits the header.
  reply[0] = 0;
  mvplat::EchoReport report;
  ASSERT_TRUE(mvplat::ClassifyEchoReply(reply.data(), reply.size(), false, kId, kFrom, &report));
  EXPECT_EQ(report.sequence, 0xBEEF);
  const std::vector<uint8_t> raw = WithIpHeader(reply, 15);  // the longest header, all options
  ASSERT_TRUE(mvplat::ClassifyEchoReply(raw.data(), raw.size(), true, kId, kFrom, &report));
  EXPECT_EQ(report.sequence, 0xBEEF);
  // Although raw is set, the request is passed without an IP header, unlike a reply read from a
  // raw socket.
  ASSERT_TRUE(mvplat::ClassifyEchoError(request, sizeof request, EHOSTUNREACH, true, true, kId, kFrom, &report));
  EXPECT_EQ(report.sequence, 0xBEEF);
}

}  // namespace
