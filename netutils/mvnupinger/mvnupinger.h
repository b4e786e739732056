#pragma once
// The per-thread network probe: ICMP echo, reverse and forward look-ups, NetBIOS node status.
// Every user makes its own short-lived object; it has no shared state.
#include <cstddef>
#include <memory>

namespace mvplat {
class IcmpEchoSocket;
}

constexpr int kMostProbesInFlight = 16384;
constexpr int kDefaultProbesInFlight = 4096;  // moravel.ini ProbesInFlight when not given

// Time limits of the probes. The defaults are the production values; tests shorten them with
// MvNuPinger::SetLimits. Each probe takes a copy when it is constructed.
struct MvProbeLimits {
  int echoAttempts = 4;         // echo requests per series
  int echoTimeoutMs = 5000;     // wait for the reply to one request
  int netbiosAttempts = 3;      // node status requests per query
  int netbiosTimeoutMs = 1000;  // wait for the reply to one request
  // Records a service probes together, at most (1: one at a time); moravel.ini's ProbesInFlight
  // lowers it. A flight matches answers by 16-bit sequences and transaction ids, hence the ceiling.
  int recordsInFlight = kMostProbesInFlight;
  // Index service: an echo that went ahead and ended longer than this before the machine's turn is
  // asked again then, answered or not, so that a machine gone or come meanwhile is seen as it is
  // at its turn, as one at a time.
  int answerLifetimeMs = 10000;
};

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

  // True when an ICMP socket could be opened, so echoes can be sent at all.
  bool CanEcho() const;

  static MvProbeLimits Limits();
  static void SetLimits(const MvProbeLimits& limits);

 private:
  bool EchoSeries(unsigned int destination);
  bool HostEntryName(unsigned int address, char* out, size_t outSize);
  bool QueryFirstName(unsigned int address, char (&name)[16]);

  std::unique_ptr<mvplat::IcmpEchoSocket> echo_;
  MvProbeLimits limits_;
  unsigned short netbiosPort_ = 137;
};
