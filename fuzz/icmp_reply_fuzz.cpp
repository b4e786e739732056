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
// one extended error report; bit 1: another control message before it; bit 2: msg_name cut short),
// whether the kernel takes part (bit 3) and the IP header's length of the round trip (bits 4-7).
//
// With the kernel (run as root, in a network namespace of its own with only its loopback up), an
// echo socket of the chosen kind echoes 127.0.0.1 for real, and then gets an echo reply and an ICMP
// error (destination unreachable, time exceeded or parameter problem, quoting one of its requests)
// forged from the input through a raw socket: it reports each with the sequence and address the
// packet carries, through its own reading of the kernel's queues.
#include <time.h>  // before linux/errqueue.h, which needs struct timespec

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "mvfuzznet.h"
#include "platform/file_handle.h"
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

// The kernel's side: an echo socket of each kind and a raw socket that forges what arrives.
struct Kernel {
  mvplat::IcmpEchoSocket* raw = nullptr;
  mvplat::IcmpEchoSocket* datagram = nullptr;
  mvplat::UniqueFd forge;
};
Kernel* g_kernel = nullptr;

uint16_t InternetChecksum(const uint8_t* bytes, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += Be16(bytes + i);
  if (size % 2 != 0) sum += static_cast<uint32_t>(bytes[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void PutBe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

// An IPv4 header of headerWords words (options: no-operation bytes) from source to destination.
std::vector<uint8_t> IpHeader(size_t headerWords, uint32_t source, uint32_t destination) {
  std::vector<uint8_t> header(headerWords * 4, 1);
  std::fill(header.begin(), header.begin() + 20, 0);
  header[0] = static_cast<uint8_t>(0x40 | headerWords);
  header[8] = 64;
  header[9] = IPPROTO_ICMP;
  std::memcpy(header.data() + 12, &source, 4);
  std::memcpy(header.data() + 16, &destination, 4);
  return header;
}

// Sends an IP packet of header and an ICMP message (its checksum filled in) to 127.0.0.1.
void Forge(std::vector<uint8_t> header, std::vector<uint8_t> icmp) {
  PutBe16(icmp.data() + 2, 0);
  PutBe16(icmp.data() + 2, InternetChecksum(icmp.data(), icmp.size()));
  header.insert(header.end(), icmp.begin(), icmp.end());
  PutBe16(header.data() + 2, static_cast<uint16_t>(header.size()));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(sendto(g_kernel->forge.Get(), header.data(), header.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(header.size()));
}

// Waits for the report of sequence from address; false when none came within a second.
bool AwaitReport(mvplat::IcmpEchoSocket& socket, uint16_t sequence, uint32_t address, mvplat::EchoReport* found) {
  for (int waits = 0; waits < 20; ++waits) {
    pollfd p{socket.Descriptor(), POLLIN, 0};
    if (poll(&p, 1, 50) < 0) return false;
    mvplat::EchoReport report;
    while (socket.ReadReport(&report))
      if (report.sequence == sequence && report.destination == address) {
        *found = report;
        return true;
      }
  }
  return false;
}

void CheckThroughTheKernel(bool raw, const uint8_t* rest, size_t restLength, size_t headerWords) {
  mvplat::IcmpEchoSocket* socket = raw ? g_kernel->raw : g_kernel->datagram;
  if (socket == nullptr) return;
  uint8_t bytes[8] = {};
  std::memcpy(bytes, rest, std::min(restLength, sizeof bytes));
  const uint16_t sequence = Be16(bytes);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  const uint32_t other = htonl(0x7F000000u | (1u + bytes[2] % 254u) << 16 | bytes[3]);  // 127.x.0.y

  // A real echo through the kernel.
  Check(socket->Echo(loopback, 2000) == mvplat::EchoOutcome::Answered);

  // A forged reply from another loopback address, with the input as its payload.
  socket->DiscardQueued();
  std::vector<uint8_t> reply(8, 0);
  PutBe16(reply.data() + 4, socket->Identifier());
  PutBe16(reply.data() + 6, sequence);
  reply.insert(reply.end(), rest, rest + std::min<size_t>(restLength, 64));
  Forge(IpHeader(headerWords, other, loopback), reply);
  mvplat::EchoReport report;
  Check(AwaitReport(*socket, sequence, other, &report) && report.outcome == mvplat::EchoOutcome::Answered);

  // A forged ICMP error quoting a request of the socket to `other`.
  // (Time exceeded in reassembly is dropped by the kernel, so it is not among them.)
  static constexpr uint8_t kErrors[][2] = {{3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 10}, {3, 13}, {11, 0}, {12, 0}};
  const uint8_t* error = kErrors[bytes[4] % (sizeof kErrors / sizeof kErrors[0])];
  uint8_t request[mvplat::kEchoRequestSize];
  mvplat::BuildEchoRequest(socket->Identifier(), static_cast<uint16_t>(sequence + 1), request);
  std::vector<uint8_t> quoted = IpHeader(5, loopback, other);
  PutBe16(quoted.data() + 2, 28);
  quoted.insert(quoted.end(), request, request + sizeof request);
  std::vector<uint8_t> message = {error[0], error[1], 0, 0, 0, 0, 0, 0};
  message.insert(message.end(), quoted.begin(), quoted.end());
  socket->DiscardQueued();
  Forge(IpHeader(5, loopback, loopback), message);
  Check(AwaitReport(*socket, static_cast<uint16_t>(sequence + 1), other, &report) &&
        report.outcome == mvplat::EchoOutcome::Unreachable);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!mvfuzz::IsolateOnLoopback("icmp_reply_fuzz")) return 0;
  mvplat::UniqueFd forge(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
  if (!forge.IsOpen()) {
    std::fprintf(stderr, "icmp_reply_fuzz: no raw socket to forge with: the kernel takes no part\n");
    return 0;
  }
  g_kernel = new Kernel;  // never destroyed: exit handlers may run while it is in use
  g_kernel->forge = std::move(forge);
  // A new namespace gives no group datagram sockets: the first is raw; then they are allowed.
  g_kernel->raw = new mvplat::IcmpEchoSocket;
  if (!g_kernel->raw->IsOpen() || !g_kernel->raw->IsRaw()) {
    delete g_kernel->raw;
    g_kernel->raw = nullptr;
  }
  std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
  g_kernel->datagram = new mvplat::IcmpEchoSocket;
  if (!g_kernel->datagram->IsOpen() || g_kernel->datagram->IsRaw()) {
    delete g_kernel->datagram;
    g_kernel->datagram = nullptr;
  }
  std::fprintf(stderr, "icmp_reply_fuzz: through the kernel with a %s and a %s echo socket\n",
               g_kernel->raw ? "raw" : "(no raw)", g_kernel->datagram ? "datagram" : "(no datagram)");
  return 0;
}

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
  if (g_kernel != nullptr && (form & 8) != 0) CheckThroughTheKernel(raw, rest, restLength, 5 + (form >> 4) % 11);
  return 0;
}
