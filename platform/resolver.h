#pragma once
// Name look-ups through the system resolver (hosts file, DNS), IPv4 only. Thread-safe: no static
// host entries are handed out.
#include <cstddef>
#include <cstdint>

namespace mvplat {

// The name registered for the address (network byte order), copied into out (cut to outSize - 1).
// False, out untouched, when the resolver knows no name for it.
bool ResolveAddressToName(uint32_t address, char* out, size_t outSize);
// The first IPv4 address (network byte order) of the name. False when the name is unknown.
bool ResolveNameToAddress(const char* name, uint32_t* address);

}  // namespace mvplat
