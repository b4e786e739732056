// ICMP echo replies and error reports of arbitrary bytes through the echo socket's readings of them:
// a datagram as a datagram socket or a raw socket (IPv4 header first, with options) hands it over,
// and a whole message of the error queue (the request it quotes, the control messages the kernel
// adds, the address it names). A reply or report is taken only when it holds what was read from it,
// and its sequence is read from where the message says. The requests the socket sends, in replies
// and error reports made from them, are always recognised by their identifier and sequence.
//
// Input: byte 0 chooses the socket kind (bit 0: raw), the error report's origin (bit 1: from an
// ICMP message) and its errno (bits 2-7); bytes 1-2 are the socket's identifier; byte 3 says where
// the rest is split into the datagram (also the request an error report returns) and the control
// bytes; byte 4 chooses how the control bytes are used (bit 0: as they are, else as the fields of
// one extended error report; bit 1: another control message before it; bit 2: msg_name cut short)
// and the IP header's length of the round trip (bits 4-7).
#include <time.h>  // before linux/errqueue.h, which needs struct timespec

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/icmp_echo.h"

namespace {

constexpr uint32_t kFrom = 0x0100007F;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void Check(bool condition) {
  if (!condition) std::abort();
}

// One control message of the given level and type carrying data, aligned as the kernel writes it.
void AppendControl(std::vector<uint8_t>& control, int level, int type, const void* data, size_t size) {
  const size_t at = control.size();
  control.resize(at + CMSG_SPACE(size), 0);
  cmsghdr header{};
  header.cmsg_len = CMSG_LEN(size);
  header.cmsg_level = level;
  header.cmsg_type = type;
  std::memcpy(control.data() + at, &header, sizeof header);
  std::memcpy(control.data() + at + CMSG_LEN(0), data, size);
}

// The single-datagram readings: what they take is what the bytes say.
void CheckDatagram(const uint8_t* datagram, size_t length, bool raw, bool fromIcmp, int error, uint16_t identifier) {
  mvplat::EchoReport report;
  if (mvplat::ClassifyEchoReply(datagram, length, raw, identifier, kFrom, &report)) {
    const size_t header = raw ? static_cast<size_t>(datagram[0] & 0x0F) * 4 : 0;
    Check(length >= header + 8 && datagram[header] == 0 && report.sequence == Be16(datagram + header + 6));
    if (raw) Check(header >= 20 && datagram[0] >> 4 == 4 && datagram[9] == IPPROTO_ICMP);
    if (raw) Check(Be16(datagram + header + 4) == identifier);
    Check(report.outcome == mvplat::EchoOutcome::Answered && report.destination == kFrom);
  }
  if (mvplat::ClassifyEchoError(datagram, length, error, fromIcmp, raw, identifier, kFrom, &report)) {
    Check(length >= 8 && datagram[0] == 8 && report.sequence == Be16(datagram + 6));
    if (raw) Check(Be16(datagram + 4) == identifier);
    Check(report.outcome == mvplat::EchoOutcome::Unreachable && report.destination == kFrom);
  }
}

// A whole error queue message: with control bytes built from fields, its verdict is the one of the
// report it carries; with control bytes as they come, it reads only inside them (ASan).
void CheckErrorMessage(const uint8_t* datagram, size_t length, const uint8_t* rest, size_t restLength, uint8_t form,
                       bool raw, uint16_t identifier) {
  const bool asTheyAre = (form & 1) != 0;
  const bool shortName = (form & 4) != 0;
  std::vector<uint8_t> control;
  sock_extended_err err{};
  if (asTheyAre) {
    control.assign(rest, rest + restLength);
  } else {
    std::memcpy(&err, rest, restLength < sizeof err ? restLength : sizeof err);
    if ((form & 2) != 0) {
      const int ttl = 64;
      AppendControl(control, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    }
    AppendControl(control, IPPROTO_IP, IP_RECVERR, &err, sizeof err);
  }
  const size_t nameLength = shortName ? sizeof(sockaddr_in) - 1 : sizeof(sockaddr_in);
  mvplat::EchoReport report;
  const bool taken = mvplat::ClassifyEchoErrorMessage(datagram, length, control.data(), control.size(), nameLength,
                                                      kFrom, raw, identifier, &report);
  if (taken) {
    Check(!shortName && length >= 8 && datagram[0] == 8 && report.sequence == Be16(datagram + 6));
    Check(report.outcome == mvplat::EchoOutcome::Unreachable && report.destination == kFrom);
  }
  if (!asTheyAre && !shortName) {
    mvplat::EchoReport alone;
    Check(taken == mvplat::ClassifyEchoError(datagram, length, static_cast<int>(err.ee_errno),
                                             err.ee_origin == SO_EE_ORIGIN_ICMP, raw, identifier, kFrom, &alone));
  }
}

// The request the socket sends, answered and refused: its reply (with an IP header of headerWords
// words for a raw socket) and an ICMP error quoting it are the socket's, with its sequence.
void CheckRoundTrip(uint16_t identifier, uint16_t sequence, size_t headerWords, const uint8_t* options,
                    size_t optionsLength) {
  uint8_t request[mvplat::kEchoRequestSize];
  mvplat::BuildEchoRequest(identifier, sequence, request);
  uint32_t sum = 0;
  for (size_t i = 0; i < sizeof request; i += 2) sum += Be16(request + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  Check(sum == 0xFFFF && request[0] == 8 && Be16(request + 4) == identifier && Be16(request + 6) == sequence);

  std::vector<uint8_t> reply(headerWords * 4, 0);
  for (size_t i = 20; i < reply.size() && i - 20 < optionsLength; ++i) reply[i] = options[i - 20];
  reply[0] = static_cast<uint8_t>(0x40 | headerWords);
  reply[9] = IPPROTO_ICMP;
  reply.insert(reply.end(), request, request + sizeof request);
  reply[headerWords * 4] = 0;  // echo reply
  mvplat::EchoReport report;
  Check(mvplat::ClassifyEchoReply(reply.data(), reply.size(), true, identifier, kFrom, &report) &&
        report.sequence == sequence);
  Check(!mvplat::ClassifyEchoReply(reply.data(), reply.size(), true, static_cast<uint16_t>(identifier + 1), kFrom,
                                   &report));
  Check(mvplat::ClassifyEchoReply(reply.data() + headerWords * 4, sizeof request, false, 0, kFrom, &report) &&
        report.sequence == sequence);

  std::vector<uint8_t> control;
  sock_extended_err err{};
  err.ee_errno = EHOSTUNREACH;
  err.ee_origin = SO_EE_ORIGIN_ICMP;
  err.ee_type = 3;
  err.ee_code = 1;
  AppendControl(control, IPPROTO_IP, IP_RECVERR, &err, sizeof err);
  for (const bool raw : {false, true}) {
    Check(mvplat::ClassifyEchoErrorMessage(request, sizeof request, control.data(), control.size(), sizeof(sockaddr_in),
                                           kFrom, raw, identifier, &report) &&
          report.sequence == sequence && report.outcome == mvplat::EchoOutcome::Unreachable);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool raw = (data[0] & 1) != 0;
  const bool fromIcmp = (data[0] & 2) != 0;
  const int error = data[0] >> 2;
  const uint16_t identifier = Be16(data + 1);
  const uint8_t split = size > 3 ? data[3] : 255;
  const uint8_t form = size > 4 ? data[4] : 0;
  const uint8_t* body = data + (size > 5 ? 5 : size);
  const size_t bodyLength = size > 5 ? size - 5 : 0;
  // The datagram in a buffer of its own size, so a read past it is seen.
  const size_t datagramLength = bodyLength * split / 255;
  const std::vector<uint8_t> datagram(body, body + datagramLength);
  const uint8_t* rest = body + datagramLength;
  const size_t restLength = bodyLength - datagramLength;

  CheckDatagram(datagram.data(), datagram.size(), raw, fromIcmp, error, identifier);
  CheckErrorMessage(datagram.data(), datagram.size(), rest, restLength, form, raw, identifier);
  const uint16_t sequence = restLength >= 2 ? Be16(rest) : static_cast<uint16_t>(size);
  CheckRoundTrip(identifier, sequence, 5 + (form >> 4) % 11, rest, restLength);
  return 0;
}
