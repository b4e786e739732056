// ICMP echo replies and error reports of arbitrary bytes through the echo socket's readings of them.
// Byte 0 chooses the socket kind (bit 0: raw, with the IPv4 header first), the error report's origin
// (bit 1: from an ICMP message) and its errno (bits 2-7); bytes 1-2 are the socket's identifier; the
// rest is the datagram, and also the request an error report returns. A reply or report is taken only
// when it holds what was read from it, and its sequence is read from where the message says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/icmp_echo.h"

namespace {
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool raw = (data[0] & 1) != 0;
  const bool fromIcmp = (data[0] & 2) != 0;
  const int error = data[0] >> 2;
  const uint16_t identifier = Be16(data + 1);
  const uint8_t* datagram = data + 3;
  const size_t length = size - 3;
  constexpr uint32_t kFrom = 0x0100007F;

  mvplat::EchoReport report;
  if (mvplat::ClassifyEchoReply(datagram, length, raw, identifier, kFrom, &report)) {
    const size_t header = raw ? static_cast<size_t>(datagram[0] & 0x0F) * 4 : 0;
    if (length < header + 8 || datagram[header] != 0 || report.sequence != Be16(datagram + header + 6)) std::abort();
    if (raw && Be16(datagram + header + 4) != identifier) std::abort();
    if (report.outcome != mvplat::EchoOutcome::Answered || report.destination != kFrom) std::abort();
  }
  if (mvplat::ClassifyEchoError(datagram, length, error, fromIcmp, raw, identifier, kFrom, &report)) {
    if (length < 8 || datagram[0] != 8 || report.sequence != Be16(datagram + 6)) std::abort();
    if (report.outcome != mvplat::EchoOutcome::Unreachable) std::abort();
  }
  return 0;
}
