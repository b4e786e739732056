/*
 * Converts IPv4 addresses between text and a 32-bit value in network byte order through the C
 * library; a failed parse leaves the caller's address untouched.
 */
#include "platform/ipv4_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace mvplat {

bool ParseIpv4InetAton(const char* text, uint32_t* address) {
  if (text == nullptr || address == nullptr) return false;
  in_addr a{};
  if (inet_aton(text, &a) == 0) return false;
  *address = a.s_addr;
  return true;
}

bool ParseIpv4DottedQuad(const char* text, uint32_t* address) {
  if (text == nullptr || address == nullptr) return false;
  in_addr a{};
  // inet_pton returns 0 for malformed text, so only 1 counts as success.
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *address = a.s_addr;
  return true;
}

bool FormatIpv4DottedQuad(uint32_t address, char* out, size_t outSize) {
  if (out == nullptr) return false;
  if (outSize < INET_ADDRSTRLEN) {
    if (outSize > 0) out[0] = '\0';
    return false;
  }
  in_addr a{};
  a.s_addr = address;
  return inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(outSize)) != nullptr;
}

}  // namespace mvplat
