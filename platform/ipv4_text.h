#pragma once
// IPv4 address texts. Two reading rules, named by the rule they follow, and one written form.
// Addresses are in network byte order.
#include <cstddef>
#include <cstdint>

namespace mvplat {

// The inet_aton rule, which the machine map's address fields and the FTP site list have always
// been read by: one to four numbers separated by '.', each decimal, octal (leading 0) or hex
// (leading 0x); a blank ends the address and what follows it is ignored.
bool ParseIpv4InetAton(const char* text, uint32_t* address);
// Exactly four decimal numbers 0..255 separated by '.', nothing before or after (inet_pton).
bool ParseIpv4DottedQuad(const char* text, uint32_t* address);
// "a.b.c.d" into out. False, out empty when it has room, when out holds fewer than 16 bytes.
bool FormatIpv4DottedQuad(uint32_t address, char* out, size_t outSize);

}  // namespace mvplat
