/*
 * Turns a textual address spec (one address, a range or a subnet) into a list of IPv4 addresses.
 * Each form is reduced to a first and last address, and AppendRange checks these before appending.
 * Addresses are held in host byte order, so comparing and counting work numerically; conversion
 * happens only where text is read or written. Failures return false with a reason in why and leave
 * out as it was.
 */
#include "tools/common/mvaddressrange.h"

#include <arpa/inet.h>

#include "platform/ipv4_text.h"
#include "tools/common/mvtoolcli.h"

namespace mvmap {
namespace {

bool ParseAddress(std::string_view text, uint32_t* address, std::string* why) {
  const std::string copy(text);
  uint32_t network = 0;
  if (copy.find('\0') != std::string::npos || !mvplat::ParseIpv4DottedQuad(copy.c_str(), &network)) {
    *why = "not an IPv4 address in dotted form: " + copy;
    return false;
  }
  *address = ntohl(network);
  return true;
}

bool MachineCanHave(uint32_t address, std::string* why) {
  const uint32_t first = address >> 24;
  if (first == 0 || first >= 224 || address == 0xFFFFFFFFu) {
    *why = AddressText(address) + " is no machine's address (0.0.0.0/8, multicast, reserved or broadcast)";
    return false;
  }
  return true;
}

bool AppendRange(uint32_t first, uint32_t last, std::vector<uint32_t>* out, std::string* why) {
  if (last < first) {
    *why = "the range " + AddressText(first) + "-" + AddressText(last) + " ends before it starts";
    return false;
  }
  if (static_cast<uint64_t>(last) - first + 1 > kMostAddresses) {
    *why = "more than " + std::to_string(kMostAddresses) + " addresses in " + AddressText(first) + "-" +
           AddressText(last);
    return false;
  }
  // A separate pass before appending, so a bad address late in the range adds nothing. The 64-bit
  // counter still ends when last is 255.255.255.255.
  for (uint64_t a = first; a <= last; ++a)
    if (!MachineCanHave(static_cast<uint32_t>(a), why)) return false;
  for (uint64_t a = first; a <= last; ++a) out->push_back(static_cast<uint32_t>(a));
  return true;
}

}  // namespace

std::string AddressText(uint32_t address) {
  char text[16];
  mvplat::FormatIpv4DottedQuad(htonl(address), text, sizeof text);
  return text;
}

bool ExpandSubnet(std::string_view spec, std::vector<uint32_t>* out, std::string* why) {
  const size_t slash = spec.find('/');
  if (slash == std::string_view::npos) {
    *why = "not a subnet (ADDRESS/BITS): " + std::string(spec);
    return false;
  }
  uint32_t base = 0;
  if (!ParseAddress(spec.substr(0, slash), &base, why)) return false;
  const auto bits = mvtool::ParseNumber(spec.substr(slash + 1), 0, 32);
  if (!bits) {
    *why = "the prefix length of " + std::string(spec) + " is not a number from 0 to 32";
    return false;
  }
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its own case. For /24 the mask is
  // 0xFFFFFF00.
  const uint32_t mask = *bits == 0 ? 0 : ~uint32_t{0} << (32 - *bits);
  if ((base & ~mask) != 0) {
    *why = std::string(spec) + " has host bits set; the subnet is " + AddressText(base & mask) + "/" +
           std::to_string(*bits);
    return false;
  }
  uint32_t first = base;
  uint32_t last = base | ~mask;
  if (*bits <= 30) {  // leave out the network and broadcast addresses
    ++first;
    --last;
  }
  return AppendRange(first, last, out, why);
}

bool ExpandAddressSpec(std::string_view spec, std::vector<uint32_t>* out, std::string* why) {
  if (spec.find('/') != std::string_view::npos) return ExpandSubnet(spec, out, why);
  const size_t dash = spec.find('-');
  uint32_t first = 0;
  if (dash == std::string_view::npos) {
    if (!ParseAddress(spec, &first, why)) return false;
    return AppendRange(first, first, out, why);
  }
  if (!ParseAddress(spec.substr(0, dash), &first, why)) return false;
  const std::string_view end = spec.substr(dash + 1);
  uint32_t last = 0;
  if (end.find('.') == std::string_view::npos) {  // "10.0.0.1-40": the last number only
    const auto octet = mvtool::ParseNumber(end, 0, 255);
    if (!octet) {
      *why = "the end of the range " + std::string(spec) + " is not an address or a number from 0 to 255";
      return false;
    }
    last = (first & 0xFFFFFF00u) | static_cast<uint32_t>(*octet);
  } else if (!ParseAddress(end, &last, why)) {
    return false;
  }
  return AppendRange(first, last, out, why);
}

}  // namespace mvmap
