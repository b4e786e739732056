#pragma once
// The address forms an operator gives mvmap: one address ("10.0.0.7"), a range ("10.0.0.1-10.0.0.40"
// or "10.0.0.1-40") or a subnet ("10.0.0.0/24"). Addresses are dotted quads (no leading zeros).
// A subnet of /30 or wider leaves out its network and broadcast addresses; /31 and /32 give all.
// Addresses no machine can have (0.0.0.0/8, multicast 224.0.0.0/4, 240.0.0.0/4 and the broadcast
// address) are refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mvmap {

// At most this many addresses per form (a /16).
constexpr size_t kMostAddresses = 65536;

// Appends the addresses of spec, in increasing order, to out (host byte order). False, with why,
// when spec is malformed, names an address no machine can have, or more than kMostAddresses.
bool ExpandAddressSpec(std::string_view spec, std::vector<uint32_t>* out, std::string* why);
// A subnet only (what scan takes).
bool ExpandSubnet(std::string_view spec, std::vector<uint32_t>* out, std::string* why);

// "a.b.c.d" of a host-order address.
std::string AddressText(uint32_t address);

}  // namespace mvmap
