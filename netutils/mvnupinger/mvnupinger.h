#pragma once
// The per-thread network probe: ICMP echo, reverse and forward look-ups, NetBIOS node status.
// Every user makes its own short-lived object; it has no shared state.
#include <cstddef>

class MvNuPinger {
 public:
  MvNuPinger();
  ~MvNuPinger();
  MvNuPinger(const MvNuPinger&) = delete;
  MvNuPinger& operator=(const MvNuPinger&) = delete;

  // True when the machine at the dotted IPv4 address answered an echo.
  bool EchoByAddress(const char* address);
  // Host name of the reverse look-up of the address, copied to out (outSize bytes).
  bool ReverseLookup(char* out, size_t outSize, const char* address);
  // First name of the remote name table (NetBIOS name or dotted address), trimmed, into out (>= 16 bytes).
  bool NetBiosName(char* out, size_t outSize, const char* name);
  // As EchoByAddress, for the first address of a forward look-up of the host name.
  bool EchoByName(const char* name);
  // First address of the host name as dotted text, into out (>= 16 bytes).
  bool ForwardLookup(const char* name, char* out, size_t outSize);
  // The 6-byte adapter address of the remote name, into out (>= 6 bytes).
  bool NetBiosAdapterAddress(unsigned char* out, size_t outSize, const char* name);
};
