#include "netutils/mvnupinger/mvprobeparts.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "platform/ipv4_text.h"

namespace mvprobe {

namespace {
constexpr size_t kCallNameLength = 15;
}

bool EchoDestination(const char* text, uint32_t* address) {
  uint32_t parsed = 0;
  if (text == nullptr || !mvplat::ParseIpv4DottedQuad(text, &parsed)) return false;
  if (parsed == INADDR_NONE || parsed == INADDR_ANY) return false;
  *address = parsed;
  return true;
}

uint32_t ReverseAddress(const char* text) {
  uint32_t address = 0;
  return text != nullptr && mvplat::ParseIpv4InetAton(text, &address) ? address : INADDR_NONE;
}

bool MayAskNetBios(uint32_t address) { return address != INADDR_NONE && address != INADDR_ANY; }

// Up to the first NUL; when the 15th character is a blank the trailing blanks go, otherwise the text
// ends after the 15th character. The name type never belongs to it.
void TrimTableName(const uint8_t (&entry)[16], char (&out)[16]) {
  char name[16] = {};
  for (size_t i = 0; i < sizeof name && entry[i] != 0; ++i) name[i] = static_cast<char>(entry[i]);
  size_t length = kCallNameLength;
  if (name[kCallNameLength - 1] == ' ') {
    while (length > 0 && name[length - 1] == ' ') --length;
  }
  std::memcpy(out, name, length);
  std::memset(out + length, 0, sizeof out - length);
}

void ReportNoIcmpSocket(int datagramError, int rawError) {
  std::fprintf(stderr,
               "\nCould not open an ICMP socket (datagram: %s; raw: %s): run as root, grant cap_net_raw, "
               "or add the user's group to net.ipv4.ping_group_range\n",
               std::strerror(datagramError), std::strerror(rawError));
}

}  // namespace mvprobe
